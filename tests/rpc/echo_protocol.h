// What the echo server (echo_server/) and its tests agree on.
//
// A request is a CredentialsMsg: `uid` is the delay in milliseconds before the reply, and the rest
// is payload. The reply repeats the message, and the request's data as its data; a request without
// data gets as many bytes as its first gid says.

#pragma once

#include <cstdint>

namespace tovi::fs::test {

inline constexpr uint16_t kEchoProgramId = 4242;
inline constexpr uint16_t kEchoProc = 1;
// Ends the server at once, with the call unanswered.
inline constexpr uint16_t kExitProc = 2;
// Moves the server's clock on by `uid` seconds, then echoes.
inline constexpr uint16_t kAdvanceClockProc = 3;
// Leaves the call unanswered, and its data unread.
inline constexpr uint16_t kReleaseProc = 4;

// The cluster of a secure server.
inline constexpr const char* kSecureCluster = "safe";

}  // namespace tovi::fs::test
