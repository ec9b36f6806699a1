# Writes the C++ source that carries the sandbox's scripts inside the
# executable. Called at build time with SOURCE_DIR, OUTPUT and FILES, a list
# of "source=path in the work directory" pairs, separated by "|", in the
# order they are written.
set(body "// Generated from src/browser/sandbox by embed.cmake; do not edit.\n#include \"browser/sandbox/files.h\"\n\nnamespace rarada::browser::sandbox {\nnamespace {\n")
string(REPLACE "|" ";" FILES "${FILES}")
set(entries "")
set(i 0)
foreach(pair IN LISTS FILES)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 source)
  list(GET parts 1 target)
  file(READ "${SOURCE_DIR}/${source}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char kFile${i}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${target}\", std::string_view(kFile${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "constexpr File kFiles[] = {\n${entries}};\n}  // namespace\n\nstd::span<const File> Files() { return kFiles; }\n\n}  // namespace rarada::browser::sandbox\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
