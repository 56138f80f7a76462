// The error codes that the system adds to those of <cerrno>.

#pragma once

#include <climits>
#include <string>

namespace tovi::fs {

// The path goes on in another cluster.
inline constexpr int kErrCrossCluster = 136;
// A secure server was called without a ticket.
inline constexpr int kErrNoTicket = 20020;
// The server refused the ticket.
inline constexpr int kErrInvalidTicket = 20021;

// Errors travel up with either sign; `errno` and Java see them positive. A peer can send the one
// number that has no negation, which stays as it is.
constexpr int Positive(int err) { return err < 0 && err != INT_MIN ? -err : err; }

// The text for a positive error code, the system's own or the operating system's. Thread-safe.
std::string ErrorText(int err);

}  // namespace tovi::fs
