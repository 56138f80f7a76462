// How the arguments of a trace site become the texts and numbers of an entry.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace tovi::fs {

inline constexpr size_t kMaxTraceTexts = 4;
inline constexpr size_t kMaxTraceNumbers = 16;
// An entry with more texts than this has no room for numbers.
inline constexpr size_t kMaxTraceTextsWithNumbers = 2;

// One argument that fills several conversions.
template <size_t N>
struct TraceNumbers {
  uint64_t values[N];
};

// The four octets of an IPv4 address, most significant first, for "%llu.%llu.%llu.%llu".
constexpr TraceNumbers<4> TraceIp(uint32_t ip) {
  return {{ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff}};
}

// Reduces an argument to a number, several numbers, a C string or a string view.
template <typename T>
[[gnu::always_inline]] inline auto ToTraceValue(const T& value) {
  if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return static_cast<uint64_t>(value);  // widens with the sign, for %lld
  } else if constexpr (std::is_convertible_v<const T&, const char*>) {
    return static_cast<const char*>(value);
  } else if constexpr (std::is_pointer_v<T>) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return static_cast<std::string_view>(value);
  } else if constexpr (requires { value.cinum(); }) {
    return TraceNumbers<3>{
        {ToTraceValue(value.cid()), ToTraceValue(value.cinum()), ToTraceValue(value.uniq())}};
  } else if constexpr (requires { value.cinum; }) {
    return TraceNumbers<3>{
        {ToTraceValue(value.cid), ToTraceValue(value.cinum), ToTraceValue(value.uniq)}};
  } else {
    static_assert(
        requires { value.load(); }, "this type cannot be traced");
    return ToTraceValue(value.load());
  }
}

template <size_t N>
[[gnu::always_inline]] inline TraceNumbers<N> ToTraceValue(const TraceNumbers<N>& numbers) {
  return numbers;
}

// The arguments of one trace call. Refers to the texts; does not copy them. Those beyond an
// entry's room are dropped.
struct TraceArguments {
  template <typename... Values>
  explicit TraceArguments(Values... values) {
    (Add(values), ...);
  }

  void Add(uint64_t number);
  void Add(const char* text);
  void Add(std::string_view text);
  template <size_t N>
  void Add(const TraceNumbers<N>& several) {
    for (const uint64_t number : several.values) Add(number);
  }

  std::string_view texts[kMaxTraceTexts];
  uint64_t numbers[kMaxTraceNumbers];
  size_t numTexts = 0;
  size_t numNumbers = 0;
  bool numbersFirst = true;  // no number follows a text
};

// The order of the texts and numbers that a site passes, or that a format asks for.
struct TraceShape {
  template <typename... Values>
  static consteval TraceShape OfValues() {
    TraceShape shape;
    (shape.Add<Values>(), ...);
    return shape;
  }

  static consteval TraceShape OfFormat(const char* format) {
    TraceShape shape;
    for (const char* at = format; *at != '\0'; ++at) {
      if (*at != '%') continue;
      ++at;
      while (IsModifier(*at)) ++at;
      if (*at == '\0') break;
      if (*at == 's') {
        shape.AddText();
      } else if (*at != '%') {
        shape.AddNumbers(1);
      }
    }
    return shape;
  }

  static consteval bool IsModifier(char c) {
    return (c >= '0' && c <= '9') || c == 'l' || c == 'h' || c == 'z' || c == '.' || c == '#' ||
           c == '-' || c == '+' || c == ' ';
  }

  template <typename Value>
  constexpr void Add() {
    if constexpr (std::is_convertible_v<Value, std::string_view>) {
      AddText();
    } else {
      AddNumbers(sizeof(Value) / sizeof(uint64_t));
    }
  }
  // Not templates, which some compilers fail to instantiate while checking a format.
  constexpr void AddText() { textPlaces |= uint64_t{1} << (numTexts++ + numNumbers); }
  constexpr void AddNumbers(size_t count) { numNumbers += count; }

  constexpr bool FitsAnEntry() const {
    const size_t maxTexts = numNumbers == 0 ? kMaxTraceTexts : kMaxTraceTextsWithNumbers;
    return numTexts <= maxTexts && numNumbers <= kMaxTraceNumbers;
  }

  bool operator==(const TraceShape&) const = default;

  size_t numTexts = 0;
  size_t numNumbers = 0;
  uint64_t textPlaces = 0;  // bit i: argument i is a text
};

// A format chosen at run time, as from a table. Entries keep its address, so it must live as long
// as the process.
struct RuntimeFormat {
  const char* text;
};

// Not defined: the compiler names it when a site's format is wrong.
void TraceFormatDoesNotMatchItsArguments();

// A literal format, checked at compile time against the values that it is given.
template <typename... Values>
struct TraceFormat {
  static constexpr TraceShape kShape = TraceShape::OfValues<Values...>();
  static_assert(kShape.FitsAnEntry(), "an entry holds two texts and 16 numbers, or four texts");

  consteval TraceFormat(const char* literal) : text(literal) {
    if (sizeof...(Values) > 0 && TraceShape::OfFormat(literal) != kShape) {
      TraceFormatDoesNotMatchItsArguments();
    }
  }
  constexpr TraceFormat(RuntimeFormat format) : text(format.text) {}

  const char* text;
};

}  // namespace tovi::fs
