/*
 * Expands a printf-style format piece by piece: plain text is copied, and each conversion is
 * parsed, matched with the next argument of its kind and rebuilt for a printf call of its own.
 * Texts and numbers are counted separately, so "%d %s" takes the first of each.
 */
#include "fs/common/trace/format.h"

#include <algorithm>

#include "fs/common/trace/printable.h"

namespace tovi::fs {
namespace {

constexpr std::string_view kDigits = "0123456789";
constexpr size_t kMaxWidthDigits = 3;
constexpr size_t kMaxConversionLength = 24;

// A literal's view leaves out its terminator, so the zero letter of an unusable conversion is in
// no set.
bool Holds(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

struct Conversion {
  std::string_view whole;
  std::string_view layout;    // the percent sign, the flags, the width and the precision
  std::string_view modifier;  // the length modifier
  char letter;                // 0 when the conversion is cut short or too wide
};

// `format` begins with a percent sign.
Conversion ParseConversion(std::string_view format) {
  size_t end = 1;
  const auto skip = [&](std::string_view set) {
    const size_t start = end;
    while (end < format.size() && Holds(set, format[end])) ++end;
    return end - start;
  };

  skip("-+ #0");
  // A star is not taken as a width. It ends the conversion as an unknown letter, so no width is
  // fetched from the arguments.
  size_t mostDigits = skip(kDigits);
  if (end < format.size() && format[end] == '.') {
    ++end;
    mostDigits = std::max(mostDigits, skip(kDigits));
  }
  const std::string_view layout = format.substr(0, end);
  const std::string_view modifier = format.substr(layout.size(), skip("hljzt"));
  const bool usable =
      end < format.size() && mostDigits <= kMaxWidthDigits && end <= kMaxConversionLength;
  // "%-8ld" gives the layout "%-8", the modifier "l" and the letter 'd'. For "%5" at the end of
  // the text, substr stops at the end and the letter is 0.
  return {format.substr(0, end + 1), layout, modifier, usable ? format[end] : '\0'};
}

// Hands printf the conversion's layout, but a modifier that suits `value`.
template <typename Value>
void Print(TextSink& out, const Conversion& conversion, std::string_view modifier, Value value) {
  // Layout and original modifier together take at most 24 bytes. The four more hold "ll", the
  // letter and the terminator.
  char format[kMaxConversionLength + sizeof("lld")];
  TextSink builder(format);
  builder.Append(conversion.layout);
  builder.Append(modifier);
  builder.Append({&conversion.letter, 1});
  out.Printf(format, value);
}

void PrintText(TextSink& out, const Conversion& conversion, std::string_view text) {
  // The view need not be terminated, but %s needs it to be. The copy holds at most 63 bytes of
  // text.
  char terminated[kTraceTextBytes];
  TextSink(terminated).Append(text);
  Print(out, conversion, "", terminated);
}

void PrintNumber(TextSink& out, const Conversion& conversion, uint64_t number) {
  const std::string_view modifier = conversion.modifier;
  if (conversion.letter == 'p') {
    Print(out, conversion, "", reinterpret_cast<void*>(number));
  } else if (conversion.letter == 'c') {
    Print(out, conversion, "", static_cast<int>(number));
  } else if (modifier.empty() || modifier == "h" || modifier == "hh") {
    // The value must have the type that the modifier promises, so only the low 32 bits are passed:
    // 4294967301 prints as 5 with %d.
    Print(out, conversion, modifier, static_cast<int>(number));
  } else {
    // Every longer modifier becomes "ll" to match the cast, so "%zu" is printed with "%llu".
    Print(out, conversion, "ll", static_cast<long long>(number));
  }
}

}  // namespace

void FormatTraceText(TextSink& out, std::string_view format, const TraceArguments& arguments) {
  size_t nextText = 0;
  size_t nextNumber = 0;
  for (size_t percent; (percent = format.find('%')) != std::string_view::npos;) {
    out.Append(format.substr(0, percent));
    const Conversion conversion = ParseConversion(format.substr(percent));
    // The whole conversion is at least the percent sign, so each round shortens the format and the
    // loop ends.
    format.remove_prefix(percent + conversion.whole.size());

    if (conversion.whole == "%%") {
      out.Append("%");
    } else if (conversion.letter == 's' && nextText < arguments.numTexts) {
      PrintText(out, conversion, arguments.texts[nextText++]);
    } else if (Holds("diuoxXcp", conversion.letter) && nextNumber < arguments.numNumbers) {
      PrintNumber(out, conversion, arguments.numbers[nextNumber++]);
    } else {
      out.Append(conversion.whole);
    }
  }
  out.Append(format);
}

}  // namespace tovi::fs
