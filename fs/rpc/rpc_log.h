// The RPC runtime's messages: plain lines on standard error, outside the trace buffer.
//
// Thread-safe.

#pragma once

#include <atomic>
#include <cstdint>

namespace tovi::fs {

// Starts as TOVI_RPCTRACE says, and the administration program can change it.
class RpcTrace {
 public:
  // The lowest level at which each kind of line is printed.
  enum Level : int {
    Always = 0,
    Calls = 1,
    Protocol = 2,
    Frames = 3,
    Events = 5,
    Writes = 6,
  };

  static int GetLevel() { return level_.load(std::memory_order_relaxed); }
  // Keeps the low 14 bits, and returns them.
  static int SetLevel(long level);

  // Both keep `errno`. The second starts the line with the local date and time.
  [[gnu::format(printf, 1, 2), gnu::cold]] static void Print(const char* format, ...);
  [[gnu::format(printf, 1, 2), gnu::cold]] static void PrintStamped(const char* format, ...);

 private:
  static inline std::atomic<int> level_{0};
};

// "a.b.c.d" or "a.b.c.d:port" for a "%s", from an address in host byte order.
class AddressText {
 public:
  explicit AddressText(uint32_t ip);
  AddressText(uint32_t ip, uint32_t port);

  const char* c_str() const { return text_; }

 private:
  char text_[sizeof "255.255.255.255:4294967295"];
};

}  // namespace tovi::fs

// The arguments are evaluated only when the line is printed.
#define RPC_LOG(level, ...) RPC_LOG_WITH(Print, level, __VA_ARGS__)
#define RPC_LOG_STAMPED(level, ...) RPC_LOG_WITH(PrintStamped, level, __VA_ARGS__)

#define RPC_LOG_WITH(print, level, ...)                            \
  (::tovi::fs::RpcTrace::GetLevel() >= ::tovi::fs::RpcTrace::level \
       ? ::tovi::fs::RpcTrace::print(__VA_ARGS__)                  \
       : static_cast<void>(0))
