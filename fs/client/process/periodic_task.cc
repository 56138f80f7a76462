/*
 * Runs a callback on a thread of its own, in a loop that waits first and works second. Start
 * launches the loop, Pause times it, and the destructor ends it through `stopping_`, which
 * `mutex_` guards.
 */
#include "fs/client/process/periodic_task.h"

#include <cerrno>
#include <utility>

namespace tovi::fs {

PeriodicTask::~PeriodicTask() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Join comes after the lock is released, since Pause needs the mutex to see `stopping_`.
  stopRequested_.notify_all();
  thread_.Join();
}

int PeriodicTask::Start(const char* name, Duration pause, std::function<void()> round,
                        std::function<void()> onEnd) {
  const std::lock_guard lock(mutex_);
  if (started_) return EALREADY;

  const int err =
      thread_.Start(name, [this, pause, round = std::move(round), onEnd = std::move(onEnd)] {
        while (Pause(pause)) round();
        if (onEnd) onEnd();
      });
  started_ = err == 0;
  return err;
}

bool PeriodicTask::Pause(Duration pause) {
  std::unique_lock lock(mutex_);
  // The deadline counts from the end of the last round: a pause of 5 s and rounds of 2 s make one
  // start every 7 s.
  return !WaitUntil(stopRequested_, lock, SteadyNow() + pause, [this] { return stopping_; });
}

}  // namespace tovi::fs
