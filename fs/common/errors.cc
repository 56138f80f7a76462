/*
 * Turns an error code into text: the switch words the system's own codes and ESTALE, and the
 * standard library answers for the rest.
 */
#include "fs/common/errors.h"

#include <cerrno>
#include <system_error>

namespace tovi::fs {

std::string ErrorText(int err) {
  switch (err) {
    case ESTALE:
      return "Stale File handle";
    case kErrCrossCluster:
      return "Path has symlinks to another cluster";
    case kErrNoTicket:
      return "No ticket to communicate with the server";
    case kErrInvalidTicket:
      return "Invalid ticket used to communicate with the server";
    default:
      return std::generic_category().message(err);
  }
}

}  // namespace tovi::fs
