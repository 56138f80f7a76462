#pragma once

#include <list>
#include <memory>
#include <mutex>

namespace tovi::fs {

class DbClntPutBuffer;

// The open put buffers of all a client's tables, oldest first, for its periodic flusher.
//
// Thread-safe. It takes no other lock while it holds its own.
class OpenBuffers {
 public:
  using List = std::list<std::shared_ptr<DbClntPutBuffer>>;

  // Moves the one buffer of `node` to the end. The caller allocates, so that this cannot fail.
  void Append(List& node) {
    const std::lock_guard lock(mutex_);
    buffers_.splice(buffers_.end(), node);
  }

  // Moves a buffer out, to the end of `to`.
  void Remove(List::iterator buffer, List& to) {
    const std::lock_guard lock(mutex_);
    to.splice(to.end(), buffers_, buffer);
  }

  // Null if there is none. It may have been handed over by the time that the caller looks at it.
  std::shared_ptr<DbClntPutBuffer> Oldest() {
    const std::lock_guard lock(mutex_);
    return buffers_.empty() ? nullptr : buffers_.front();
  }

 private:
  std::mutex mutex_;
  List buffers_;
};

}  // namespace tovi::fs
