// The BPF objects the executable carries: the ELF files clang's BPF target
// made from network.bpf.c and process.bpf.c at build time.
#pragma once

#include <cstdint>
#include <span>

namespace rarada::sensor::network::bpf {

std::span<const std::uint8_t> NetworkObject();
std::span<const std::uint8_t> ProcessObject();

}  // namespace rarada::sensor::network::bpf
