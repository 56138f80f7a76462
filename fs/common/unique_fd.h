/*
 * Holds one descriptor, with -1 for none; a move or Release hands the number on and leaves -1
 * behind, so the former holder's destructor closes nothing.
 */
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tovi::fs {

// Owns a file descriptor and closes it exactly once. Closing keeps `errno`.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // Release runs first, so assigning an object to itself keeps its descriptor open.
    Reset(other.Release());
    return *this;
  }
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }

  void Reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old < 0) return;
    const int savedErrno = errno;
    close(old);
    errno = savedErrno;
  }

 private:
  int fd_ = -1;
};

}  // namespace tovi::fs
