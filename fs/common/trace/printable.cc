/*
 * Makes arbitrary bytes printable by escaping what cannot be shown, stopping before the first
 * piece that would not fit whole.
 */
#include "fs/common/trace/printable.h"

#include <cctype>

#include "fs/common/trace/text_sink.h"

namespace tovi::fs {

char* DumpPrintableString(const char* src, size_t srcLen, char* dst, size_t dstLen) {
  TextSink out({dst, dstLen});
  if (src == nullptr || srcLen == 0) {
    out.Append("(nil)");
    return dst;
  }

  constexpr size_t kEscapeLength = 4;
  for (const char& c : std::string_view(src, srcLen)) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = std::isprint(byte) && c != '\\';
    // One byte stays free for the terminator: 64 bytes hold 63 plain characters or 15 escapes, and
    // no escape is cut.
    if (out.Needed() + (plain ? 1 : kEscapeLength) >= dstLen) break;
    if (plain) {
      out.Append({&c, 1});
    } else {
      out.Printf("\\x%02x", byte);
    }
  }
  return dst;
}

}  // namespace tovi::fs
