#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace tovi::fs {

// Decides, for one client, whether the process may act for other users.
//
// The servers of a secure cluster judge that by the ticket, so its client lets everything through.
// Without security the process needs TOVI_IMPERSONATION_ENABLED in its environment, and a file
// named after its user in conf/proxy, a directory that only root can change.
//
// Thread-safe.
class Impersonation {
 public:
  explicit Impersonation(bool secureCluster);

  // While this is false, requests for other users go out as the process.
  bool ImpersonationEnabled() const { return enabled_; }
  // Each other user must pass UserValidForOperation.
  bool PerformImpersonationCheck() const { return performCheck_; }

  // Whether the process may act for `userID`, whose name is null if unknown. Reads the
  // configuration again every five minutes.
  bool UserValidForOperation(uid_t userID, const char* userName);

 private:
  void CheckImpersonation();

  std::atomic<bool> enabled_;
  std::atomic<bool> performCheck_;
  std::atomic<int64_t> lastImpersonationCheck_{0};
};

}  // namespace tovi::fs
