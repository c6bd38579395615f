# Writes the page as a C++ string of its bytes, each an escape (the page's UTF-8 above 0x7f
# would not fit a char's braced initializer), so that the binary serves it with nothing beside it.
file(READ ${INPUT} bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${bytes}")
file(WRITE ${OUTPUT}
     "// Generated from tools/gateway/http/page.html by embed_page.cmake.\n"
     "namespace gateway {\nextern const char kServePage[] = \"${bytes}\";\n}\n")
