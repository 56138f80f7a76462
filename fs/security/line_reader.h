#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::fs {

// Reads a text file line by line, in bounded memory.
//
// Used by one thread at a time.
class LineReader {
 public:
  // `maxLineLength` does not count the newline: a line of that many characters is whole.
  explicit LineReader(size_t maxLineLength) : maxLineLength_(maxLineLength) {}

  // `flags` are added to those of a plain read-only open. Returns the system's error.
  [[nodiscard]] int Open(const std::string& path, int flags = 0);
  int Descriptor() const;

  // Moves to the next line. False at the end, after an error, and when no file is open.
  bool Next();
  void Rewind();

  // The current line, without its newline and up to its first NUL.
  const char* Line() const { return line_.c_str(); }
  bool BeginsWithNul() const { return !line_.empty() && line_.front() == '\0'; }
  // The line is longer than the limit. Line() is its beginning, and the rest is never seen.
  bool IsCut() const { return isCut_; }
  // Counted from 1.
  unsigned LineNumber() const { return lineNumber_; }

  // Why Next() gave up before the end of the file, or 0.
  int Error() const { return error_; }

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  size_t maxLineLength_;
  std::unique_ptr<std::FILE, Closer> file_;
  std::string line_;
  bool isCut_ = false;
  unsigned lineNumber_ = 0;
  int error_ = 0;
};

// The stretches of `text` between runs of `separators`.
std::vector<std::string> SplitFields(std::string_view text, std::string_view separators);

}  // namespace tovi::fs
