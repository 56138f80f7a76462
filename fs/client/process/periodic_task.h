#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "fs/common/clock.h"
#include "fs/common/thread.h"

namespace tovi::fs {

// A thread that does something again and again, with a pause before each round. The destructor
// waits for a round in progress, but not for a pause.
//
// Thread-safe.
class PeriodicTask {
 public:
  ~PeriodicTask();

  bool Started() const { return started_; }

  // Runs `round` after each pause until the task is destroyed, then `onEnd` on the same thread.
  // Returns 0, EALREADY if the thread runs already, or why it could not be made.
  [[nodiscard]] int Start(const char* name, Duration pause, std::function<void()> round,
                          std::function<void()> onEnd = {});

 private:
  // False when it is time to end.
  bool Pause(Duration pause);

  std::mutex mutex_;
  std::condition_variable stopRequested_;
  bool stopping_ = false;
  std::atomic<bool> started_{false};
  Thread thread_;
};

}  // namespace tovi::fs
