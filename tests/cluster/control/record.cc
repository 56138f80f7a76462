/*
 * Turns servers, faults, procedures, FIDs and numbers into text and back, for the fields of a
 * Record. Each FromText undoes the ToText of its type, and text that does not fit ends in NotA,
 * which throws. The composite types are split at their dots and then read number by number.
 */
#include "tests/cluster/control/record.h"

#include <algorithm>
#include <cstdlib>
#include <span>

namespace tovi::fs::test {
namespace {

// A name's position is the value of its enumerator, in both arrays, so their order must follow
// that of Node and Fault.
constexpr std::string_view kNodeNames[] = {"duda0", "duda1", "fs0", "fs1", "fs2"};
constexpr std::string_view kFaultNames[] = {
    "fail",    "reply",  "amend",    "disconnect", "ignore",   "delay", "stall",
    "corrupt", "tamper", "truncate", "disable",    "lengthen", "garble"};

[[noreturn]] void NotA(const char* kind, const std::string& text) {
  throw std::runtime_error("\"" + text + "\" is no " + kind);
}

size_t IndexOf(std::span<const std::string_view> names, const std::string& text, const char* kind) {
  const auto found = std::ranges::find(names, text);
  if (found == names.end()) NotA(kind, text);
  return found - names.begin();
}

}  // namespace

std::string ToText(Node node) { return std::string(kNodeNames[static_cast<size_t>(node)]); }
std::string ToText(Fault fault) { return std::string(kFaultNames[static_cast<size_t>(fault)]); }

std::string ToText(Procedure procedure) {
  return ToText(procedure.program) + "." + ToText(procedure.number);
}

std::string ToText(const FidMsg& fid) {
  return ToText(fid.cid()) + "." + ToText(fid.cinum()) + "." + ToText(fid.uniq());
}

void FromText(const std::string& text, Node& node) {
  node = static_cast<Node>(IndexOf(kNodeNames, text, "server"));
}

void FromText(const std::string& text, Fault& fault) {
  fault = static_cast<Fault>(IndexOf(kFaultNames, text, "fault"));
}

void FromText(const std::string& text, Procedure& procedure) {
  const std::vector<std::string> numbers = Split(text, '.');
  if (numbers.empty() || numbers.size() > 2) NotA("procedure", text);
  // Starts afresh, so a text with the program alone leaves the default number and nothing of the
  // old value.
  procedure = {};
  FromText(numbers[0], procedure.program);
  if (numbers.size() == 2) FromText(numbers[1], procedure.number);
}

void FromText(const std::string& text, FidMsg& fid) {
  const std::vector<std::string> numbers = Split(text, '.');
  if (numbers.size() != 3) NotA("FID", text);
  fid.set_cid(ParseNumber(numbers[0]));
  fid.set_cinum(ParseNumber(numbers[1]));
  fid.set_uniq(ParseNumber(numbers[2]));
}

uint64_t ParseNumber(const std::string& text) {
  char* end = nullptr;
  // Base 0 accepts 0x10 for 16 and 010 for 8. A text of "-1" wraps to 2^64 - 1, which FromText
  // casts back to -1 for a signed type. Empty text needs its own check, since there `end` also
  // stops at a terminator.
  const uint64_t number = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0') NotA("number", text);
  return number;
}

// Drops empty words: "a,,b" gives "a" from 0 to 1, nothing at 2, and "b" from 3 to 4, where the
// failed find is cut to the text's size. Empty text gives no words.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> words;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// Takes the first field of that name; a second one stays behind as a leftover.
std::optional<std::string> Record::TakeText(std::string_view name) {
  const auto found = std::ranges::find(fields_, name, &Field::first);
  if (found == fields_.end()) return std::nullopt;
  std::string text = std::move(found->second);
  fields_.erase(found);
  return text;
}

}  // namespace tovi::fs::test
