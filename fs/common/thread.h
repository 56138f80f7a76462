#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <optional>

namespace tovi::fs {

// A thread of the library. Unlike std::thread it has a name and a stack size, reports a failed
// start as an error code, and cannot take the host down: an exception that leaves its body is
// printed and ends only the thread. It blocks every signal but SIGSEGV, SIGBUS, SIGFPE and SIGILL,
// which a fault raises, so that the host's signals go to the host's threads and no SIGPIPE of a
// socket reaches a handler or ends the process.
//
// Used by one owner. The destructor joins a thread that was not detached.
class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { Join(); }

  // `name` is cut to the kernel's 15 characters. A `stackBytes` of 0 takes the system's default.
  [[nodiscard]] int Start(const char* name, std::function<void()> body, size_t stackBytes = 0);

  bool Started() const { return handle_.has_value(); }

  // Both do nothing unless the thread has been started.
  void Join();
  void Detach();

 private:
  std::optional<pthread_t> handle_;
};

// Starts a thread that nobody waits for.
[[nodiscard]] int StartDetachedThread(const char* name, std::function<void()> body,
                                      size_t stackBytes = 0);

}  // namespace tovi::fs
