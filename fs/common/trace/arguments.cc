/*
 * Collects texts and numbers in separate arrays and drops whatever exceeds either one.
 */
#include "fs/common/trace/arguments.h"

#include <cstring>

#include "fs/common/trace/printable.h"

namespace tovi::fs {

void TraceArguments::Add(uint64_t number) {
  if (numTexts > 0) numbersFirst = false;
  if (numNumbers < kMaxTraceNumbers) numbers[numNumbers++] = number;
}

void TraceArguments::Add(const char* text) {
  if (text == nullptr) text = "(nil)";
  // The bounded scan reads no further than a slot can keep, so a longer text is cut.
  Add(std::string_view(text, strnlen(text, kTraceTextBytes - 1)));
}

void TraceArguments::Add(std::string_view text) {
  if (numTexts < kMaxTraceTexts) texts[numTexts++] = text;
}

}  // namespace tovi::fs
