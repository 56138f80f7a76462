/*
 * Appends text to a fixed buffer, writing at the end of what is there and adding each piece's full
 * length to needed_, whether it fitted or not.
 */
#include "fs/common/trace/text_sink.h"

#include <cstdarg>
#include <cstdio>

namespace tovi::fs {

TextSink::TextSink(std::span<char> buffer) : buffer_(buffer) {
  if (!buffer_.empty()) buffer_[0] = '\0';
}

void TextSink::Append(std::string_view text) {
  const std::span<char> room = Room();
  // Once a piece is cut, the room stays empty, so no later, shorter piece can follow the gap.
  if (!room.empty()) room[text.copy(room.data(), room.size() - 1)] = '\0';
  needed_ += text.size();
}

void TextSink::AppendIp(uint32_t ip) {
  Printf("%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

void TextSink::Printf(const char* format, ...) {
  const std::span<char> room = Room();
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(room.data(), room.size(), format, arguments);
  va_end(arguments);
  // A negative result reports an error and must not reduce the count.
  if (length > 0) needed_ += length;
}

}  // namespace tovi::fs
