// Whom a request is sent for: a user named by the caller, else the user that the calling thread
// acts for, else the process.
//
// Thread-safe, and without locks where no user is named.

#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <vector>

namespace tovi::fs {

class CredentialsMsg;
class SetattrMsg;

struct Identity {
  uid_t uid = 0;
  // The group of the files that this user makes.
  gid_t gid = 0;
  std::vector<gid_t> groups;

  auto operator<=>(const Identity&) const = default;
};

// The process's real user and group, or those of its ticket if the client made last is of a secure
// cluster. The object never changes and is never destroyed; a later call may return another.
const Identity& ProcessIdentity();
void SetProcessIdentity(const Identity& identity);

// Who the operating system says that the process is. The effective group is among the groups.
std::optional<Identity> SystemIdentity();

// Makes SystemIdentity the process's identity. Returns 0, or -1 if there is none.
[[nodiscard]] int InitCreds();

// Makes the calling thread act for a user until it is told otherwise.
void SetThreadLocalUserInfo(uid_t userID, std::span<const gid_t> groupIDList);
// Makes it act for the process again.
void SetThreadLocalDefaultUserInfo();

// The user that the calling thread acts for, else ProcessIdentity. Valid until the thread's
// identity next changes.
const Identity& ThreadIdentity();

// Makes the calling thread act for the user of `creds` while in scope, as a writer thread does for
// the user whose data it sends.
class ScopedIdentity {
 public:
  explicit ScopedIdentity(const CredentialsMsg& creds);
  ScopedIdentity(const ScopedIdentity&) = delete;
  ScopedIdentity& operator=(const ScopedIdentity&) = delete;
  ~ScopedIdentity();

 private:
  std::optional<Identity> user_;
  std::optional<Identity>* outer_;
};

// Replaces `creds` with the calling thread's, and makes that user the owner in `sattr`. A thread
// that acts for the process's own user has the process's groups.
void AddCredentials(CredentialsMsg* creds, SetattrMsg* sattr = nullptr);

// The same for the user `userName`, or for the calling thread if that is null. Returns -1 for an
// unknown user. The request must then not be sent, as empty credentials read as uid 0: operations
// fail with EINVAL.
[[nodiscard]] int AddCredentials(CredentialsMsg* creds, const char* userName,
                                 SetattrMsg* sattr = nullptr);

// Whether AddCredentials would give the calling thread exactly `creds`.
bool AreCallerCredentials(const CredentialsMsg& creds);

}  // namespace tovi::fs
