// How the runtime's TCP sockets are made. Addresses are IPv4, in host byte order; every descriptor
// is close-on-exec. Failures are printed and returned as positive errors.
//
// Thread-safe.

#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/common/unique_fd.h"

namespace tovi::fs {

// The most buffers that one system call takes.
inline constexpr size_t kMaxIovPerCall = 1024;

inline constexpr uint32_t kLoopbackIp = 0x7F000001;

constexpr bool IsLoopback(uint32_t ip) { return ip >> 24 == kLoopbackIp >> 24; }

// With `dontBlock` the socket is non-blocking, and its connect may still be under way.
[[nodiscard]] int ConnectTo(uint32_t ip, uint16_t port, bool dontBlock, UniqueFd* sock);

// A non-blocking socket that listens on every address. A `port` of 0 is replaced by the one bound.
[[nodiscard]] int OpenListener(uint16_t* port, UniqueFd* sock);

// Asks for a large receive buffer and, when calls are given long enough, for keep-alive probes.
void StartKeepalive(int sock);

// Also sends whatever the kernel has been holding back.
void SetNoDelay(int sock);

// Acknowledges at once, so that a sender of much data does not wait for us.
void SetQuickAck(int sock);

// The outcome of a non-blocking connect, or what broke the socket.
int TakeSocketError(int sock);

// Bytes have come that nobody has read yet.
bool HasUnreadBytes(int sock);

}  // namespace tovi::fs
