/*
 * Looks up users and groups through the reentrant functions of the system. Each query builds a
 * Lookup, which retries with larger buffers and keeps the entry together with the memory that its
 * strings point into. Two shared atomics, one for users and one for groups, carry the size that
 * worked over to later queries. The functions that return a name turn a failure into a decimal id,
 * while those that take a name report it.
 */
#include "fs/client/identity/user_names.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

constexpr size_t kInitialBufferSize = 1024;
// Doubling from 1024 reaches 2 MiB at most, since the next step, 4 MiB, is one byte over the
// limit.
constexpr size_t kMaxBufferSize = (4 << 20) - 1;

// Where the next lookup starts: the size that last proved large enough.
std::atomic<size_t> UserBufferSize{kInitialBufferSize};
std::atomic<size_t> GroupBufferSize{kInitialBufferSize};

// One lookup with getpwnam_r or one of its kin, with a buffer that grows until the entry fits.
template <typename Entry>
class Lookup {
 public:
  // `Entry` and `Key` are deduced from the function passed in, so one class serves lookups by name
  // and by id, for users and for groups.
  template <typename Key>
  Lookup(int (*find)(Key, Entry*, char*, size_t, Entry**), Key key,
         std::atomic<size_t>& bufferSize) {
    for (size_t size = bufferSize;; size *= 2) {
      buffer_.resize(size);
      error_ = find(key, &entry_, buffer_.data(), size, &found_);
      // Only ERANGE means that the buffer was too small. The limit is tested after the call, so
      // even a starting size above it gets one try.
      if (error_ != ERANGE || size * 2 > kMaxBufferSize) break;
    }
    if (error_ == 0 && buffer_.size() > bufferSize) bufferSize = buffer_.size();
  }
  // A copy's `found_` would still point to the entry inside the original.
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // Both tests are needed: an entry that does not exist gives error 0 with a null result.
  explicit operator bool() const { return error_ == 0 && found_ != nullptr; }
  // To be used only after the test above succeeds, and only while this object lives, as the
  // entry's strings lie in `buffer_`.
  const Entry* operator->() const { return found_; }
  // 0 also when there is no such entry.
  int Error() const { return error_; }

 private:
  std::vector<char> buffer_;
  Entry entry_{};
  Entry* found_ = nullptr;
  int error_ = 0;
};

// The primary group first.
std::vector<gid_t> GroupsOf(const char* username, gid_t primary) {
  // Starts with room for one group. For a user in three, the first call fails and sets `count` to
  // 3, and the second one fits.
  int count = 1;
  std::vector<gid_t> groups;
  // A failure that leaves a larger count only asks for more room.
  while (static_cast<size_t>(count) > groups.size()) {
    groups.resize(count);
    if (getgrouplist(username, primary, groups.data(), &count) > 0) {
      groups.resize(count);
      return groups;
    }
  }
  TRACE(Err, "Failed to get group information for user %s, Error: %s", username, STRERROR(errno));
  // The user stays usable with the primary group alone, so LookupUser does not fail for this.
  return {primary};
}

}  // namespace

std::string GetUserName(uid_t uid) {
  const Lookup user(getpwuid_r, uid, UserBufferSize);
  // The result copies the name before the Lookup and its buffer go. The cast prints large ids as
  // negative numbers: 4294967294 becomes -2.
  return user ? user->pw_name : std::to_string(static_cast<int>(uid));
}

std::string GetGroupName(gid_t gid) {
  const Lookup group(getgrgid_r, gid, GroupBufferSize);
  return group ? group->gr_name : std::to_string(static_cast<int>(gid));
}

int GetUid(const char* username, uid_t* uid) {
  const Lookup user(getpwnam_r, username, UserBufferSize);
  if (user) {
    *uid = user->pw_uid;
    return 0;
  }
  // Error() is 0 for an unknown name, which must not be returned as it would read as success. The
  // caller's `uid` stays unwritten.
  const int err = user.Error() != 0 ? user.Error() : EINVAL;
  TRACE(Err, "GetUid failed, could not get userinfo for user %s, error: %s(%lld)", username,
        STRERROR(err), err);
  return err;
}

int GetGid(const char* groupname, gid_t* gid) {
  const Lookup group(getgrnam_r, groupname, GroupBufferSize);
  if (group) {
    *gid = group->gr_gid;
    return 0;
  }
  const int err = group.Error() != 0 ? group.Error() : EINVAL;
  TRACE(Err, "GetGid failed, could not get groupinfo for group %s, error: %s(%lld)", groupname,
        STRERROR(err), err);
  return err;
}

std::optional<Identity> LookupUser(const char* username) {
  const Lookup user(getpwnam_r, username, UserBufferSize);
  if (user) return Identity{user->pw_uid, user->pw_gid, GroupsOf(username, user->pw_gid)};

  TRACE(Err, "GetUid failed, could not get userinfo for user %s, error %lld", username,
        user.Error());
  return std::nullopt;
}

void SizeLookupBuffers() {
  // sysconf returns -1 if the system suggests no size; the current one then stays.
  if (const long size = sysconf(_SC_GETPW_R_SIZE_MAX); size > 0) {
    // Replaces the size outright, so a call after some lookups can also lower what they have
    // learnt.
    UserBufferSize = size;
    TRACE(Debug, "User buffersize = %lld", size);
  } else {
    TRACE(Debug, "Failed to get User buffersize, using default");
  }

  if (const long size = sysconf(_SC_GETGR_R_SIZE_MAX); size > 0) {
    GroupBufferSize = size;
    TRACE(Debug, "Group buffersize = %lld", size);
  } else {
    TRACE(Debug, "Failed to get Group buffersize, using default");
  }
}

}  // namespace tovi::fs
