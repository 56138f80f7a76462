#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace tovi::fs {

// Where the lines of a trace buffer go: standard error, a stream of the caller's, or a log file
// that is kept within a size by rotating it through NAME.1, NAME.2 and so on. Output errors are
// not reported. The standard streams are the host's, so their buffering is left as it is.
//
// Not thread-safe.
class TraceLog {
 public:
  // Appends to the file `name` from now on, with `maxLogSize` MiB for it and its older files.
  // Returns 0 or EINVAL.
  [[nodiscard]] int Open(const char* name, uint32_t maxLogSize);

  // Writes to `fp` from now on; the caller still owns it. Null changes nothing.
  void SetFile(FILE* fp);

  // Gathers lines, of up to 4096 bytes, into blocks, so that a dump to an unbuffered stream takes
  // few system calls.
  void Write(std::string_view line);
  // Hands the stream what has been gathered.
  void Commit();
  // Commits, and flushes the stream.
  void FlushOutput();

  // Whether the log file is due for rotation. Looks at its size on the first call and then once in
  // 10001 calls.
  bool IsLogFileReachedLimit();

  // Shifts the files by one, dropping the oldest, and returns whether a new file has been begun.
  // If the current file cannot be renamed, it grows on. If no file can be opened, the lines go to
  // standard error for good.
  bool RotateLog();

 private:
  static constexpr size_t kBlockBytes = 4096;
  static constexpr int kCallsBetweenChecks = 10000;

  struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
  };

  // `mode` is O_APPEND or O_TRUNC.
  bool OpenLogFile(int mode);
  void RenameOldLogFiles() const;

  FILE* out_ = stderr;
  std::unique_ptr<FILE, FileCloser> logFile_;  // rotation is on while there is one
  std::string logFileName_;
  uint32_t maxSizePerLogFile_ = 0;  // MiB
  uint32_t maxNumOfLogFiles_ = 0;   // the current one included
  int lineCount_ = kCallsBetweenChecks;

  char block_[kBlockBytes];
  size_t gathered_ = 0;
};

}  // namespace tovi::fs
