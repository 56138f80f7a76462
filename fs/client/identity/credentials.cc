/*
 * Works out which user a request is sent for and writes that user into its messages. The process's
 * identity sits behind one atomic pointer, a thread's own user behind a thread-local one.
 * CallerIdentity chooses between them both for filling credentials and for comparing them, so the
 * two follow the same rule. A user given by name skips that choice and comes from LookupUser.
 */
#include "fs/client/identity/credentials.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "fs/client/identity/user_names.h"
#include "fs/client/strerror.h"
#include "fs/common/immortal.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/security.pb.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

// Null until SetProcessIdentity first runs, then the address of an element of its set.
std::atomic<const Identity*> processIdentity{nullptr};

// Where the calling thread's user is kept: in the innermost ScopedIdentity, else in the thread's
// OwnUser. A plain pointer, so that it can still be read while the thread or process exits.
thread_local std::optional<Identity>* threadUser = nullptr;

// The destructor clears the pointer, so that code which runs later in the thread's exit falls back
// to the process instead of reading a destroyed user.
struct OwnUser {
  ~OwnUser() { threadUser = nullptr; }
  std::optional<Identity> user;
};

// A user without groups makes files in the process's group.
Identity MakeIdentity(uid_t uid, std::vector<gid_t> groups) {
  // The order of the groups matters: {100, 20} makes files in group 100.
  const gid_t gid = groups.empty() ? ProcessIdentity().gid : groups.front();
  return {uid, gid, std::move(groups)};
}

// Goes by uid alone. If the process is uid 1000 with groups {50, 10} and the thread was set to uid
// 1000 with {10}, the result still has {50, 10}.
const Identity& CallerIdentity() {
  const Identity& process = ProcessIdentity();
  if (threadUser == nullptr || !*threadUser || (*threadUser)->uid == process.uid) return process;
  return **threadUser;
}

void Fill(const Identity& user, CredentialsMsg* creds, SetattrMsg* sattr) {
  // Needed because Add appends: groups from an earlier use would otherwise remain.
  creds->Clear();
  creds->set_uid(user.uid);
  creds->mutable_gids()->Add(user.groups.begin(), user.groups.end());
  if (sattr == nullptr) return;
  sattr->set_uid(user.uid);
  sattr->set_gid(user.gid);
}

// False, with `errno` set, on failure.
bool ReadGroups(std::vector<gid_t>* groups) {
  // A size of 0 only asks for the count. Having no groups is a success and leaves the vector as it
  // is.
  int count = getgroups(0, nullptr);
  if (count <= 0) return count == 0;
  groups->resize(count);
  count = getgroups(count, groups->data());
  if (count < 0) return false;
  // The list may have shrunk between the two calls, so the second count is the one that holds.
  groups->resize(count);
  return true;
}

// A missing group goes to the front: {10, 20} with egid 5 becomes {5, 20, 10}. One that is present
// keeps its place.
void IncludeEffectiveGroup(gid_t egid, std::vector<gid_t>* groups) {
  if (std::ranges::find(*groups, egid) != groups->end()) {
    TRACE(Debug, "effective gid %lld found in the group list", egid);
    return;
  }
  TRACE(Debug, "effective gid not found - adding");
  groups->push_back(egid);
  std::swap(groups->front(), groups->back());
}

}  // namespace

const Identity& ProcessIdentity() {
  // Acquire pairs with the release in SetProcessIdentity, so a reader that sees the pointer also
  // sees the identity's contents.
  if (const Identity* identity = processIdentity.load(std::memory_order_acquire)) return *identity;

  // Asked before start-up. Anything but the real user could pass for root.
  static Immortal<Identity> initial(Identity{getuid(), getgid(), {getegid()}});
  return *initial;
}

void SetProcessIdentity(const Identity& identity) {
  // Readers hold no lock, so an identity is never freed. Equal ones are shared, which keeps them
  // few however many clients come and go.
  struct Known {
    std::mutex mutex;
    // A set, because its elements keep their addresses while others are inserted. Inserting an
    // equal identity yields the element already there.
    std::set<Identity> identities;
  };
  static Immortal<Known> known;

  const std::lock_guard lock(known->mutex);
  processIdentity.store(&*known->identities.insert(identity).first, std::memory_order_release);
}

std::optional<Identity> SystemIdentity() {
  Identity identity{getuid(), getgid(), {}};
  if (!ReadGroups(&identity.groups)) {
    // Kept at once, as later calls may overwrite `errno`.
    const int err = errno;
    TRACE(Err, "Failed to get group information %s(%lld)", STRERROR(err), err);
    return std::nullopt;
  }
  TRACE(Debug, "uid %llu, gid %llu, effective uid %llu, effective gid %llu", identity.uid,
        identity.gid, geteuid(), getegid());
  IncludeEffectiveGroup(getegid(), &identity.groups);
  return identity;
}

int InitCreds() {
  const std::optional<Identity> identity = SystemIdentity();
  if (!identity) return -1;
  SetProcessIdentity(*identity);
  return 0;
}

// Writes to whatever slot `threadUser` points to. Inside a ScopedIdentity that is the scope's own,
// so the change ends with the scope.
void SetThreadLocalUserInfo(uid_t userID, std::span<const gid_t> groupIDList) {
  if (threadUser == nullptr) {
    thread_local OwnUser own;
    threadUser = &own.user;
  }
  *threadUser = MakeIdentity(userID, {groupIDList.begin(), groupIDList.end()});
}

void SetThreadLocalDefaultUserInfo() {
  // Empties the slot but keeps the pointer, so that an enclosing ScopedIdentity can still restore
  // the outer user.
  if (threadUser != nullptr) threadUser->reset();
}

const Identity& ThreadIdentity() {
  return threadUser != nullptr && *threadUser ? **threadUser : ProcessIdentity();
}

// Scopes form a stack through `outer_`, so they must end in reverse order and on the thread that
// made them. `user_` is declared first and is thus complete before `threadUser` points to it.
ScopedIdentity::ScopedIdentity(const CredentialsMsg& creds)
    : user_(MakeIdentity(creds.uid(), {creds.gids().begin(), creds.gids().end()})),
      outer_(std::exchange(threadUser, &user_)) {}

ScopedIdentity::~ScopedIdentity() { threadUser = outer_; }

void AddCredentials(CredentialsMsg* creds, SetattrMsg* sattr) {
  Fill(CallerIdentity(), creds, sattr);
}

// For an unknown user `creds` ends up empty, but `sattr` is not touched.
int AddCredentials(CredentialsMsg* creds, const char* userName, SetattrMsg* sattr) {
  if (userName == nullptr) {
    AddCredentials(creds, sattr);
    return 0;
  }
  const std::optional<Identity> user = LookupUser(userName);
  if (!user) {
    creds->Clear();
    return -1;
  }
  Fill(*user, creds, sattr);
  return 0;
}

// Compares the groups in order, so the same groups arranged differently do not match.
bool AreCallerCredentials(const CredentialsMsg& creds) {
  const Identity& caller = CallerIdentity();
  return creds.uid() == caller.uid && std::ranges::equal(creds.gids(), caller.groups);
}

}  // namespace tovi::fs
