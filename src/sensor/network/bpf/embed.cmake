# Writes the bytes of INPUT into OUTPUT as a C++ array behind the function
# FUNCTION (in rarada::sensor::network::bpf), so the executable carries the
# BPF object and loads it from memory.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${NAME}.bpf.c by the build; do not edit.\n"
"#include \"sensor/network/bpf/embedded.h\"\n\n"
"namespace rarada::sensor::network::bpf {\n"
"namespace {\n"
"alignas(8) const std::uint8_t kObject[${size}] = {\n${bytes}\n};\n"
"}  // namespace\n\n"
"std::span<const std::uint8_t> ${FUNCTION}() { return kObject; }\n\n"
"}  // namespace rarada::sensor::network::bpf\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
