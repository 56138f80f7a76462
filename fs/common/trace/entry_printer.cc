/*
 * Turns a trace entry or the buffer's header into one line of text. The caller first sets a time,
 * which is kept as text until it changes, and then asks for a line that begins with that text.
 * Every line is built in the shared line_ and finished by EndLine. The full and the short time
 * also share prevSeconds_.
 */
#include "fs/common/trace/entry_printer.h"

#include <algorithm>
#include <cinttypes>
#include <ctime>

#include "fs/common/trace/format.h"

namespace tovi::fs {
namespace {

// 123456 microseconds make 1234 ticks, printed as ",1234".
constexpr int64_t kMicrosPerTick = 100;
constexpr unsigned kFirstCalendarYear = 1900;

tm LocalTime(time_t seconds) {
  tm local = {};
  // On failure the zeroed time is printed, as 1900-01-00 00:00:00.
  return localtime_r(&seconds, &local) != nullptr ? local : tm{};
}

void PrintTimeOfDay(TextSink& out, const tm& local) {
  out.Printf("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
}

const char* LevelName(TraceLevel level) {
  // Total has no name in the table, so it gives UNKNOWN just as larger numbers do.
  return level < TraceLevel::Total ? LevelInfo[static_cast<size_t>(level)] : "UNKNOWN";
}

const char* OrNull(const std::string& text) { return text.empty() ? "NULL" : text.c_str(); }

void PrintSource(TextSink& out, const TraceEntry& entry) {
  out.Printf("%s:%u ", FileIdInfo(entry.fileId), entry.lineNo);
}

void PrintData(TextSink& out, const TraceEntry& entry, std::string_view format) {
  // An entry of type 0 shows its format as it stands, percent signs included.
  if (entry.type == 0) return out.Append(format);
  TraceArguments arguments;
  if (entry.GetArguments(arguments)) FormatTraceText(out, format, arguments);
}

}  // namespace

bool EntryPrinter::FormatTime(TraceTime time) {
  const int64_t ticks = time.micros / kMicrosPerTick;
  if (time.seconds == prevSeconds_ && ticks == prevTicks_) return false;
  prevSeconds_ = time.seconds;
  prevTicks_ = ticks;

  const tm local = LocalTime(time.seconds);
  TextSink out(timeText_);
  out.Printf("%04u-%02d-%02d ", local.tm_year + kFirstCalendarYear, local.tm_mon + 1,
             local.tm_mday);
  PrintTimeOfDay(out, local);
  out.Printf(",%04" PRId64, ticks);
  return true;
}

std::string_view EntryPrinter::HeaderLine() {
  if (!header_) return {};
  TextSink out(line_);
  out.Printf("%s Program: %s on Host: %s IP: ", timeText_, OrNull(header_->program),
             OrNull(header_->hostname));
  out.AppendIp(header_->ip);
  out.Printf(", Port: %u, PID: %u", header_->port, header_->pid);
  return EndLine(out);
}

std::string_view EntryPrinter::FullLine(const TraceEntry& entry, std::string_view format) {
  const ModuleRow& module = ModuleInfo(entry.module);
  const bool custom = header_ && !header_->custmsg.empty();

  TextSink out(line_);
  out.Printf("%s %s %s ", timeText_, LevelName(entry.level),
             custom ? header_->custmsg.c_str() : module.name);
  PrintSource(out, entry);
  module.printId(out, entry.userDefID);
  PrintData(out, entry, format);
  return EndLine(out);
}

bool EntryPrinter::FormatShortTime(TraceTime time) {
  // Making the sink empties the text, so an entry from the same second as the last one gets no
  // time.
  TextSink out(shortTimeText_);
  if (time.seconds == prevSeconds_) return false;
  prevSeconds_ = time.seconds;
  // timeText_ still holds an older second. Without the reset, FormatTime could meet equal ticks in
  // this new second and keep the stale text.
  prevTicks_.reset();
  PrintTimeOfDay(out, LocalTime(prevSeconds_));
  out.Append(" ");
  return true;
}

std::string_view EntryPrinter::ShortLine(const TraceEntry& entry, std::string_view format) {
  TextSink out(line_);
  out.Append(shortTimeText_);
  PrintSource(out, entry);
  PrintData(out, entry, format);
  return EndLine(out);
}

// The line end takes the terminator's place, so even a cut line has one.
std::string_view EntryPrinter::EndLine(const TextSink& out) {
  // A text of 5000 bytes is cut to 4095, with the line end at index 4095. The view then fills
  // line_ and has no terminator.
  const size_t length = std::min(out.Needed(), kMaxLineBytes - 1);
  line_[length] = '\n';
  return {line_, length + 1};
}

}  // namespace tovi::fs
