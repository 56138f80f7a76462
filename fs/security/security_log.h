// The security layer's messages: plain lines on standard error, outside the trace buffer.

#pragma once

#include "tovi/export.h"

// Errors print at 0 or more, information at 1, debugging at 2; a negative level silences all. The
// library never changes it: the host may, before it starts using the library.
extern "C" TOVI_EXPORT int security_logLevel;

namespace tovi::fs {

enum class SecurityLevel { Error = 0, Info = 1, Debug = 2 };

// Keeps `errno`.
[[gnu::format(printf, 2, 3)]] void SecurityLog(SecurityLevel level, const char* format, ...);

}  // namespace tovi::fs
