# Writes the page as a C++ array of its bytes, so that the binary serves it with nothing
# beside it.
file(READ ${INPUT} bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
file(WRITE ${OUTPUT}
     "// Generated from tools/gateway/http/page.html by embed_page.cmake.\n"
     "namespace gateway {\nextern const char kServePage[] = {${bytes} 0};\n}\n")
