# Turns the control page into a C++ source holding its bytes, with the build
# settings filled in.
#   cmake -DINPUT=page/index.html -DOUTPUT=page_data.cpp
#         -DBRISEL_SERVICE_HOST=... -DBRISEL_TOKEN_PREFIX=... -P embed_page.cmake
file(READ "${INPUT}" text)
string(CONFIGURE "${text}" text @ONLY)
file(WRITE "${OUTPUT}.html" "${text}")
file(READ "${OUTPUT}.html" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from the control page at build time; do not edit.\n"
  "#include <string_view>\n"
  "namespace brisel::page {\n"
  "namespace {\n"
  "constexpr char kBytes[] = {${bytes}};\n"
  "}  // namespace\n"
  "std::string_view html() { return {kBytes, ${size}}; }\n"
  "}  // namespace brisel::page\n")
file(REMOVE "${OUTPUT}.html")
# Rewritten only when the bytes change, so an unchanged page compiles nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
