# Turns the template files into a C++ source file, so the program carries
# its pages and reads nothing from disk to show them.
#   cmake -DOUT=file.cpp -DDIR=templates -DFILES="a.html;b.html" -P embed.cmake
# Every byte is written as a number, so no file content can end a literal.
set(body "")
set(entries "")
set(i 0)
foreach(f ${FILES})
  file(READ "${DIR}/${f}" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char k${i}[] = {${bytes}};\n")
  string(APPEND entries "    Embedded{\"${f}\", std::string_view(k${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(text "// Generated from src/web/templates by embed.cmake; do not edit.\n")
string(APPEND text "#include \"web/embedded.h\"\n\nnamespace tb::web::detail {\nnamespace {\n")
string(APPEND text "${body}}  // namespace\n\n")
string(APPEND text "const std::array<Embedded, ${i}> kTemplates = {\n${entries}};\n\n")
string(APPEND text "}  // namespace tb::web::detail\n")
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
