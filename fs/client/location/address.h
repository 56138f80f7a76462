// A server's address as callers pass it: the IPv4 address in the upper half of 64 bits, the port in
// the lowest 16.

#pragma once

#include <cstdint>

#include "fs/common/trace/arguments.h"

namespace tovi::fs {

constexpr uint64_t PackAddress(uint32_t ip, uint16_t port) { return uint64_t{ip} << 32 | port; }
constexpr uint32_t IpOf(uint64_t packed) { return static_cast<uint32_t>(packed >> 32); }
constexpr uint16_t PortOf(uint64_t packed) { return static_cast<uint16_t>(packed); }

// The trace argument for "%lld.%lld.%lld.%lld:%lld".
constexpr TraceNumbers<5> TraceAddress(uint64_t packed) {
  const auto [a, b, c, d] = TraceIp(IpOf(packed)).values;
  return {{a, b, c, d, PortOf(packed)}};
}

}  // namespace tovi::fs
