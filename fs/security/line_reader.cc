/*
 * Reads a text file line by line through stdio and splits lines into fields: Open sets the stream
 * that Next draws on, and a read error stops Next until Rewind clears it.
 */
#include "fs/security/line_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "fs/common/unique_fd.h"

namespace tovi::fs {

int LineReader::Open(const std::string& path, int flags) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | flags));
  if (!fd) return errno;
  file_.reset(fdopen(fd.Get(), "r"));
  if (file_ == nullptr) return errno;
  // The stream owns the descriptor from here on; had fdopen failed, `fd` would have closed it.
  static_cast<void>(fd.Release());
  return 0;
}

int LineReader::Descriptor() const { return file_ == nullptr ? -1 : fileno(file_.get()); }

bool LineReader::Next() {
  if (file_ == nullptr || error_ != 0) return false;

  line_.clear();
  isCut_ = false;
  int c;
  while ((c = getc_unlocked(file_.get())) != EOF && c != '\n') {
    if (line_.size() < maxLineLength_) {
      line_.push_back(static_cast<char>(c));
    } else {
      // The rest of a long line is read and dropped, so that the next call starts at the next
      // line.
      isCut_ = true;
    }
  }
  if (std::ferror(file_.get())) {
    error_ = errno;
    return false;
  }
  // A last line without a newline still counts, but nothing after the final newline does.
  if (c == EOF && line_.empty()) return false;

  ++lineNumber_;
  return true;
}

void LineReader::Rewind() {
  if (file_ != nullptr) std::rewind(file_.get());
  lineNumber_ = 0;
  error_ = 0;
}

std::vector<std::string> SplitFields(std::string_view text, std::string_view separators) {
  std::vector<std::string> fields;
  size_t start = text.find_first_not_of(separators);
  while (start != std::string_view::npos) {
    const size_t end = std::min(text.find_first_of(separators, start), text.size());
    fields.emplace_back(text.substr(start, end - start));
    start = text.find_first_not_of(separators, end);
  }
  return fields;
}

}  // namespace tovi::fs
