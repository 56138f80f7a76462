/*
 * Gathers lines in a fixed block, hands them to the current stream and keeps the log within its
 * size by renaming files. Output goes to standard error until a file is opened or a caller
 * supplies a stream. Rotation has two steps: the caller asks whether the limit is reached, then
 * rotates.
 */
#include "fs/common/trace/trace_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/common/errors.h"
#include "fs/common/unique_fd.h"

namespace tovi::fs {
namespace {

constexpr mode_t kOwnerOnly = 0600;
constexpr size_t kMaxNameLength = 1023;
constexpr uint32_t kMinLogFiles = 5;
constexpr uint32_t kLargeFileMiB = 2048;  // a log grows in files, not in their size, beyond this
constexpr off_t kMiB = 1 << 20;

// Returns 0 or the error. A device or a pipe is not ours to restrict.
int RestrictToOwner(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return errno;
  if (!S_ISREG(status.st_mode)) return 0;
  return fchmod(fd, kOwnerOnly) == 0 ? 0 : errno;
}

void FlushStandardStreams() {
  std::fflush(stdout);
  std::fflush(stderr);
}

std::string OlderName(const std::string& name, uint32_t number) {
  return name + "." + std::to_string(number);
}

}  // namespace

int TraceLog::Open(const char* name, uint32_t maxLogSize) {
  logFileName_.assign(name, strnlen(name, kMaxNameLength));
  // With 1000 MiB this gives 5 files of 200 MiB, with 20480 MiB 10 files of 2048 MiB, and with 3
  // MiB still 5 files, of 1 MiB.
  maxNumOfLogFiles_ = std::max(kMinLogFiles, maxLogSize / kLargeFileMiB);
  maxSizePerLogFile_ = std::max(1u, maxLogSize / maxNumOfLogFiles_);
  return OpenLogFile(O_APPEND) ? 0 : EINVAL;
}

bool TraceLog::OpenLogFile(int mode) {
  const char* name = logFileName_.c_str();
  UniqueFd fd(open(name, O_WRONLY | O_CREAT | O_CLOEXEC | mode, kOwnerOnly));
  FILE* file = fd ? fdopen(fd.Get(), "a") : nullptr;
  if (file == nullptr) {
    std::fprintf(stderr, "ERROR(%s) Failed to create log file %s for trace buffer\n",
                 ErrorText(errno).c_str(), name);
    FlushStandardStreams();
    return false;
  }

  // The file may have been there before, with a wider mode.
  if (const int err = RestrictToOwner(fd.Release())) {
    std::fprintf(stderr, "Failed to set permissions to file %s, err %s %d\n", name,
                 ErrorText(err).c_str(), err);
  }
  std::setvbuf(file, nullptr, _IOFBF, kBlockBytes);
  logFile_.reset(file);
  out_ = file;
  return true;
}

void TraceLog::SetFile(FILE* fp) {
  if (fp == nullptr) return;
  // Lines gathered so far belong to the old stream, so they must leave before `out_` changes.
  FlushOutput();
  out_ = fp;
  if (fp == stderr || fp == stdout) return;

  std::setvbuf(fp, nullptr, _IOFBF, kBlockBytes);
  const int fd = fileno(fp);
  if (fd < 0) {
    std::fputs(
        "Unable to change file permissions as                   "
        "fileno operation failed on the stream",
        stderr);
  } else if (const int err = RestrictToOwner(fd)) {
    std::fprintf(stderr, "Failed to set file permissions with err %s %d\n", ErrorText(err).c_str(),
                 err);
  }
}

void TraceLog::Write(std::string_view line) {
  // With 4000 bytes gathered, a line of 200 does not fit in the 96 left, so the block goes out
  // first. A line beyond 4096 bytes is cut by the copy.
  if (line.size() > kBlockBytes - gathered_) Commit();
  gathered_ += line.copy(block_ + gathered_, kBlockBytes - gathered_);
}

void TraceLog::Commit() {
  std::fwrite(block_, 1, gathered_, out_);
  gathered_ = 0;
}

void TraceLog::FlushOutput() {
  Commit();
  std::fflush(out_);
}

bool TraceLog::IsLogFileReachedLimit() {
  if (!logFile_ || lineCount_++ < kCallsBetweenChecks) return false;
  lineCount_ = 0;

  const int fd = fileno(out_);
  struct stat status;
  return fd > 0 && fstat(fd, &status) == 0 && status.st_size / kMiB >= maxSizePerLogFile_;
}

bool TraceLog::RotateLog() {
  FlushOutput();
  // Set before the file is closed, so that `out_` does not point at a closed stream if reopening
  // fails.
  out_ = stderr;
  logFile_.reset();

  RenameOldLogFiles();
  const std::string newest = OlderName(logFileName_, 1);
  if (std::rename(logFileName_.c_str(), newest.c_str()) == 0) return OpenLogFile(O_TRUNC);

  std::fprintf(stderr, "ERROR (%s) Failed to rotate logfile %s to new logfile %s\n",
               ErrorText(errno).c_str(), logFileName_.c_str(), newest.c_str());
  FlushStandardStreams();
  // O_APPEND, because the name still holds the current lines, which O_TRUNC would erase.
  OpenLogFile(O_APPEND);
  return false;
}

void TraceLog::RenameOldLogFiles() const {
  // Works from the top down, so that a file is moved away before its number is taken: with 5 files
  // .3 replaces .4, then .2 becomes .3 and .1 becomes .2. The minimum of 5 keeps the subtraction
  // from wrapping.
  for (uint32_t number = maxNumOfLogFiles_ - 2; number >= 1; --number) {
    // Fails, harmlessly, for a file that is not there yet.
    std::rename(OlderName(logFileName_, number).c_str(),
                OlderName(logFileName_, number + 1).c_str());
  }
}

}  // namespace tovi::fs
