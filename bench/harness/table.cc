/*
 * Turns samples into the lines of the printed table, setting each row's figure against its floor
 * and the ratio against its target. Headings and rows are only collected as cells at first,
 * because the column widths are not known until the last row is in; Print then pads and writes
 * them. A missed target is just text in the table, whereas a missing sample also makes AddRow
 * return false, which the caller turns into the exit code.
 */
#include "bench/harness/table.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>

namespace tovi::fs::bench {
namespace {

struct Column {
  const char* title;
  bool flushRight;
};
// In the order in which AddRow appends its cells. The untitled columns hold the floor's name and
// the verdict. A line may have fewer cells than this, but not more, since Print uses a cell's
// position as an index here.
constexpr std::array<Column, 7> kColumns = {{{"case", false},
                                             {"figure", true},
                                             {"floor", true},
                                             {"", false},
                                             {"ratio", true},
                                             {"target", true},
                                             {"", false}}};

std::string Fixed(double value, int decimals) {
  std::array<char, 64> text;
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  return text.data();
}

// Three digits of `value`, in the first of `units` in which it is below `step`.
std::string Scaled(double value, double step, std::initializer_list<const char*> units) {
  // The last unit takes whatever is left. With a step of 1000, 2500000 B/s becomes 2500 kB/s and
  // then 2.5 MB/s, printed as "2.50 MB/s".
  const auto* unit = units.begin();
  for (; value >= step && unit + 1 != units.end(); ++unit) value /= step;
  return Fixed(value, value < 10 ? 2 : value < 100 ? 1 : 0) + " " + *unit;
}

// `value` stays unscaled, so that two readings can be divided even if their texts show different
// units.
struct Reading {
  double value;
  std::string text;
};

Reading Read(Figure figure, const Sample& sample) {
  const auto scaled = [](double value, double step, std::initializer_list<const char*> units) {
    return Reading{value, Scaled(value, step, units)};
  };
  constexpr double kNanosPerSecond = 1e9;
  switch (figure) {
    case Figure::kThroughput:
      return scaled(sample.bytes / sample.seconds, 1000, {"B/s", "kB/s", "MB/s", "GB/s"});
    case Figure::kRate:
      return scaled(sample.items / sample.seconds, 1000, {"/s", "k/s", "M/s", "G/s"});
    case Figure::kTime:
      return scaled(sample.seconds * kNanosPerSecond / sample.items, 1000, {"ns", "us", "ms", "s"});
    case Figure::kCpuTime:
      return scaled(sample.cpuSeconds * kNanosPerSecond / sample.items, 1000,
                    {"ns CPU", "us CPU", "ms CPU", "s CPU"});
    case Figure::kCpuLoad:
      // With a single unit nothing is ever divided by the step. Two CPU seconds in one elapsed
      // second read "200 % CPU".
      return scaled(100 * sample.cpuSeconds / sample.seconds, 1, {"% CPU"});
    case Figure::kPeakMemory:
      return scaled(sample.peakBytes, 1024, {"B", "KiB", "MiB", "GiB"});
  }
  return {};
}

std::string RatioText(double ratio) { return Fixed(ratio, 2) + "x"; }

}  // namespace

Table::Table() : lines_(1) {
  for (const Column& column : kColumns) lines_[0].push_back(column.title);
}

void Table::AddHeading(const std::string& heading) {
  lines_.emplace_back();
  lines_.push_back({heading});
}

bool Table::AddRow(const Row& row, const Samples& samples) {
  std::vector<std::string>& line = lines_.emplace_back(1, "  " + row.label);
  // Checked before the lookups below, as at() throws for a name that has no sample.
  if (!samples.contains(row.subject) || (!row.floor.empty() && !samples.contains(row.floor))) {
    line.push_back("FAILED");
    return false;
  }

  const Reading subject = Read(row.figure, samples.at(row.subject));
  line.push_back(subject.text);
  if (row.floor.empty()) return true;

  const Reading floor = Read(row.figure, samples.at(row.floor));
  const double ratio = subject.value / floor.value;
  line.insert(line.end(), {floor.text, row.floor, RatioText(ratio)});
  if (row.target.kind == Target::Kind::kNone) return true;

  const bool atLeast = row.target.kind == Target::Kind::kAtLeast;
  // Compares the unrounded ratio, so 0.446 is shown as "0.45x" and still misses a target of at
  // least 0.45.
  const bool met = atLeast ? ratio >= row.target.ratio : ratio <= row.target.ratio;
  line.push_back((atLeast ? ">= " : "<= ") + RatioText(row.target.ratio));
  line.push_back(met ? "met" : "MISSED");
  return true;
}

void Table::Print() const {
  std::array<size_t, kColumns.size()> widths{};
  for (const auto& line : lines_) {
    for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }

  for (const auto& line : lines_) {
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
      const std::string padding(widths[i] - line[i].size(), ' ');
      text += (kColumns[i].flushRight ? padding + line[i] : line[i] + padding) + "  ";
    }
    // On a blank line nothing is found, and npos + 1 wraps round to 0, which erases from the start
    // of the empty text.
    text.erase(text.find_last_not_of(' ') + 1);
    std::puts(text.c_str());
  }
}

}  // namespace tovi::fs::bench
