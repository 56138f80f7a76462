/*
 * Formats a message to standard error when its level is within security_logLevel, and restores
 * errno afterwards because vfprintf may change it.
 */
#include "fs/security/security_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

int security_logLevel = 0;

namespace tovi::fs {

void SecurityLog(SecurityLevel level, const char* format, ...) {
  if (security_logLevel < static_cast<int>(level)) return;

  const int savedErrno = errno;
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  errno = savedErrno;
}

}  // namespace tovi::fs
