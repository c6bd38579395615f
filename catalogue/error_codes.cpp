// placeholder until implemented
#include "catalogue/error_codes.h"
const char* ErrorText(int32_t) { return "未知错"; }
