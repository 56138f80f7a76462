/*
 * Packs trace arguments into an entry's words and unpacks them again. SetArguments puts the texts
 * in fixed slots with the numbers behind them, in whatever order the site passed them, and records
 * that order only in the type. GetArguments takes the slot count from the type, and Unpack checks
 * the word range before it reads.
 */
#include "fs/common/trace/entry.h"

#include <algorithm>

#include "fs/common/clock.h"
#include "fs/common/trace/printable.h"

namespace tovi::fs {
namespace {

constexpr size_t kTextWords = kTraceTextBytes / sizeof(uint64_t);

// The types up to 16 are that many numbers alone.
enum EntryType : uint8_t {
  kTextThenNumbers = 17,
  kTwoTextsThenNumbers = 18,
  kFourTexts = 19,
  kThreeTexts = 20,
  kNumbersThenText = 21,
  kNumbersThenTwoTexts = 22,
};

uint8_t TypeOf(const TraceArguments& arguments) {
  // The flag starts out true, so it counts only once there is a number; a lone text becomes
  // kTextThenNumbers.
  const bool textsLast = arguments.numNumbers > 0 && arguments.numbersFirst;
  switch (arguments.numTexts) {
    case 0:
      return static_cast<uint8_t>(arguments.numNumbers);
    case 1:
      return textsLast ? kNumbersThenText : kTextThenNumbers;
    case 2:
      return textsLast ? kNumbersThenTwoTexts : kTwoTextsThenNumbers;
    case 3:
      return kThreeTexts;
    default:
      return kFourTexts;
  }
}

// Reads `numTexts` slots, and numbers from there up to word `end`.
bool Unpack(const TraceEntry& entry, size_t numTexts, size_t end, TraceArguments& arguments) {
  const size_t firstNumber = numTexts * kTextWords;
  // One text and three numbers have a length of 11: firstNumber is 8, and words 8 to 10 are the
  // numbers.
  if (end < firstNumber || end > firstNumber + kMaxTraceNumbers) return false;

  for (size_t word = 0; word < firstNumber; word += kTextWords) {
    arguments.Add(reinterpret_cast<const char*>(&entry.data[word]));  // never reads past the slot
  }
  for (size_t word = firstNumber; word < end; ++word) arguments.Add(entry.data[word]);
  return true;
}

}  // namespace

TraceTime TraceTime::Now() {
  constexpr int64_t kMicrosPerSecond = 1'000'000;
  const int64_t now = NowMicros();
  return {now / kMicrosPerSecond, now % kMicrosPerSecond};
}

void TraceEntry::SetArguments(const TraceArguments& arguments) {
  const size_t firstNumber = arguments.numTexts * kTextWords;
  // The copy below never writes a slot's last byte, so this fill is what terminates each text.
  std::fill_n(data, firstNumber, 0);
  for (size_t i = 0; i < arguments.numTexts; ++i) {
    arguments.texts[i].copy(reinterpret_cast<char*>(&data[i * kTextWords]), kTraceTextBytes - 1);
  }

  const bool takesNumbers = arguments.numTexts <= kMaxTraceTextsWithNumbers;
  // Two texts and 16 numbers fill the 32 words exactly; with a third text, 16 numbers would
  // overrun data.
  const size_t numNumbers = takesNumbers ? arguments.numNumbers : 0;
  std::copy_n(arguments.numbers, numNumbers, data + firstNumber);

  type = TypeOf(arguments);
  length = static_cast<uint8_t>(firstNumber + numNumbers);
}

bool TraceEntry::GetArguments(TraceArguments& arguments) const {
  switch (type) {
    case kTextThenNumbers:
      return Unpack(*this, 1, length, arguments);
    case kTwoTextsThenNumbers:
      return Unpack(*this, 2, length, arguments);
    case kThreeTexts:
      return Unpack(*this, 3, 3 * kTextWords, arguments);
    case kFourTexts:
      return Unpack(*this, 4, 4 * kTextWords, arguments);
    case kNumbersThenText:
      return length > kTextWords && Unpack(*this, 1, length, arguments);
    case kNumbersThenTwoTexts:
      return length > 2 * kTextWords && Unpack(*this, 2, length, arguments);
    default:
      // A type above 22 also lands here and fails, since as a word count it exceeds 16.
      return Unpack(*this, 0, type, arguments);
  }
}

}  // namespace tovi::fs
