#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tovi::fs {

// Builds a text in its user's buffer, as a series of snprintf calls would: what does not fit is
// cut but still counted, and the text is always terminated. Never allocates.
class TextSink {
 public:
  explicit TextSink(std::span<char> buffer);

  void Append(std::string_view text);
  // Dotted, from the most significant byte down.
  void AppendIp(uint32_t ip);
  [[gnu::format(printf, 2, 3)]] void Printf(const char* format, ...);

  // The length that the text would have, given room.
  size_t Needed() const { return needed_; }
  bool Overflowed() const { return needed_ >= buffer_.size(); }
  // The text's length, or the buffer's when the room ran out.
  size_t Used() const { return std::min(needed_, buffer_.size()); }

 private:
  std::span<char> Room() const { return buffer_.subspan(Used()); }

  std::span<char> buffer_;
  size_t needed_ = 0;
};

}  // namespace tovi::fs
