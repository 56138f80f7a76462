/*
 * Judges whether a client may send requests for users other than the process's own. For a secure
 * cluster the constructor fixes the answer and no check is made. Otherwise CheckImpersonation
 * looks at the environment, then at the proxy directory, then for the process user's file in it,
 * and UserValidForOperation repeats this when the result has aged. If the variable is missing,
 * checking stops for good and the flag that callers read tells them to send as the process.
 */
#include "fs/client/identity/impersonation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "fs/client/identity/credentials.h"
#include "fs/client/identity/user_names.h"
#include "fs/common/clock.h"
#include "fs/common/trace/trace.h"
#include "fs/security/key_files.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

constexpr const char* kSwitchVariable = "TOVI_IMPERSONATION_ENABLED";
constexpr int64_t kRecheckSeconds = 300;
constexpr mode_t kProxyDirectoryMode = 0755;

// An install directory of /opt/x or /opt/x/ gives /opt/x/conf/proxy either way.
std::string ProxyDirectory() {
  std::string home = InstallDirectory();
  if (!home.ends_with('/')) home += '/';
  return home + "conf/proxy";
}

// The permission bits with each octal digit in a hexadecimal place, so that %04x prints 0755.
unsigned AsHexDigits(mode_t mode) {
  // For 0755, 0700 << 2 is 0x700, 0050 << 1 is 0x50 and 0005 stays 0x5, together 0x755.
  return (mode & S_IRWXU) << 2 | (mode & S_IRWXG) << 1 | (mode & S_IRWXO);
}

bool IsTrustedDirectory(const std::string& dir) {
  struct stat info;
  // lstat describes a link itself rather than its target, without which the test for links below
  // could not succeed.
  if (lstat(dir.c_str(), &info) != 0) {
    TRACE(Debug, "CheckImpersonation: Unable to stat the directory %s, errno %d", dir, errno);
    return false;
  }
  if (info.st_uid != 0) {
    TRACE(Err, "CheckImpersonation: The directory %s is not owned by root", dir);
    return false;
  }
  if (S_ISLNK(info.st_mode)) {
    TRACE(Err, "CheckImpersonation: The directory %s is invalid, it is a symbolic link", dir);
    return false;
  }
  // The match must be exact, so a stricter 0700 is refused as well. ACCESSPERMS leaves the set-id
  // and sticky bits out of the comparison.
  if ((info.st_mode & ACCESSPERMS) != kProxyDirectoryMode) {
    TRACE(Err,
          "CheckImpersonation: The permissions for directory %s are not valid; permissions are "
          "%04x but should be %04x",
          dir, AsHexDigits(info.st_mode), AsHexDigits(kProxyDirectoryMode));
    return false;
  }
  // access judges by the real user, not the effective one, the same user whose name picks the
  // file.
  if (access(dir.c_str(), R_OK | X_OK) != 0) {
    TRACE(Debug, "CheckImpersonation: Access to %s is not allowed for this user, rc = %lld", dir,
          errno);
    return false;
  }
  TRACE(Debug, "CheckImpersonation: Access to %s is allowed for this user", dir);
  return true;
}

// Only the presence of the file counts; its contents are not read.
bool IsProxyFile(const std::string& file) {
  struct stat info;
  if (lstat(file.c_str(), &info) != 0) {
    TRACE(Debug, "CheckImpersonation: Unable to stat the file %s. errno %d", file, errno);
    return false;
  }
  if (S_ISLNK(info.st_mode)) {
    TRACE(Err, "CheckImpersonation: The file %s is invalid, it is a symbolic link", file);
    return false;
  }
  return true;
}

}  // namespace

// Without security, `enabled_` starts out false and turns true only once a check has succeeded.
Impersonation::Impersonation(bool secureCluster)
    : enabled_(secureCluster), performCheck_(!secureCluster) {
  if (!secureCluster) CheckImpersonation();
}

void Impersonation::CheckImpersonation() {
  const char* setting = std::getenv(kSwitchVariable);
  // Only the presence of the variable counts; its value is traced but not compared.
  if (setting == nullptr) {
    TRACE(Debug,
          "CheckImpersonation: Impersonation is disabled; all attempts at impersonation will use "
          "the process user");
    // In this order, so that no thread finds impersonation both enabled and unchecked.
    enabled_ = false;
    // From here on UserValidForOperation returns at its first test, so the environment is not read
    // again.
    performCheck_ = false;
    return;
  }
  TRACE(Debug, "CheckImpersonation: environment variable %s=%s", kSwitchVariable, setting);
  // Set before the files are examined, so that threads arriving meanwhile find a fresh time and
  // need not check too. A refusal therefore also stands until the next recheck.
  lastImpersonationCheck_ = NowSeconds();

  // The real user, whom no ticket of another cluster can replace.
  const std::string dir = ProxyDirectory();
  // The file is looked for only if the directory has passed.
  enabled_ = IsTrustedDirectory(dir) && IsProxyFile(dir + "/" + GetUserName(getuid()));
}

bool Impersonation::UserValidForOperation(uid_t userID, const char* userName) {
  if (!performCheck_) {
    TRACE(Debug, "UserValidForOperation: Impersonation check not required");
    return true;
  }
  const uid_t clientUid = ProcessIdentity().uid;
  if (userID == clientUid) return true;
  // A missing name is refused even while impersonation is enabled.
  if (userName == nullptr) {
    TRACE(Err,
          "User %d is attempting to impersonate user %u but no user name was found for user ID %u",
          clientUid, userID, userID);
    return false;
  }

  // An age of exactly 300 seconds still uses the old result; 301 leads to a new check, made by the
  // calling thread before it gets its answer.
  if (NowSeconds() - lastImpersonationCheck_ > kRecheckSeconds) CheckImpersonation();
  if (enabled_) return true;
  TRACE(Err,
        "User %d is attempting to impersonate user %d but impersonation is not enabled for %u.  "
        "Check your configuration to ensure that impersonation is enabled for %u",
        clientUid, userID, clientUid, clientUid);
  return false;
}

}  // namespace tovi::fs
