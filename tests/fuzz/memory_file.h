// A file in memory, for the readers that take a path.

#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "fs/common/unique_fd.h"

namespace tovi::fs::fuzz {

// Copies the bytes into an anonymous memfd and names it through /proc/self/fd, so the path is good
// only while the object lives.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view contents)
      : fd_(memfd_create("fuzz", MFD_CLOEXEC)),
        path_("/proc/self/fd/" + std::to_string(fd_.Get())) {
    // A write may take fewer bytes than asked, so each pass resumes at done.
    for (size_t done = 0; done < contents.size();) {
      const ssize_t written = write(fd_.Get(), contents.data() + done, contents.size() - done);
      if (written <= 0) break;
      done += written;
    }
  }

  const std::string& Path() const { return path_; }

 private:
  // Must stay declared before path_, whose initializer reads this descriptor.
  UniqueFd fd_;
  std::string path_;
};

}  // namespace tovi::fs::fuzz
