/*
 * Writes the runtime's messages to standard error and turns addresses into text. Both Print forms
 * end in PrintLine, which locks the stream for the whole line. The level is not checked here but
 * in the macros, before the arguments are evaluated.
 */
#include "fs/rpc/rpc_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "fs/common/clock.h"

namespace tovi::fs {
namespace {

constexpr long kLevelMask = 0x3FFF;
constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMicrosPerStampUnit = 100;

void PrintStamp() {
  const int64_t now = NowMicros();
  const time_t seconds = now / kMicrosPerSecond;
  tm local = {};
  localtime_r(&seconds, &local);
  char date[sizeof "2000-01-01 00:00:00"] = "";
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  // The fraction has four digits: 123456 microseconds past the second print as 1234.
  std::fprintf(stderr, "%s,%04ld ", date, now % kMicrosPerSecond / kMicrosPerStampUnit);
}

void PrintLine(bool stamped, const char* format, va_list arguments) {
  // Printing may change errno, which callers may still want to read after logging.
  const int savedErrno = errno;
  // Held across both writes, so that another thread's line cannot come between stamp and text.
  flockfile(stderr);
  if (stamped) PrintStamp();
  std::vfprintf(stderr, format, arguments);
  funlockfile(stderr);
  errno = savedErrno;
}

}  // namespace

int RpcTrace::SetLevel(long level) { return level_ = static_cast<int>(level & kLevelMask); }

void RpcTrace::Print(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  PrintLine(false, format, arguments);
  va_end(arguments);
}

void RpcTrace::PrintStamped(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  PrintLine(true, format, arguments);
  va_end(arguments);
}

// The highest byte comes first: 0x0A000102 gives 10.0.1.2.
AddressText::AddressText(uint32_t ip) {
  std::snprintf(text_, sizeof text_, "%u.%u.%u.%u", ip >> 24, ip >> 16 & 0xFF, ip >> 8 & 0xFF,
                ip & 0xFF);
}

AddressText::AddressText(uint32_t ip, uint32_t port) {
  std::snprintf(text_, sizeof text_, "%.15s:%u", AddressText(ip).c_str(), port);
}

}  // namespace tovi::fs
