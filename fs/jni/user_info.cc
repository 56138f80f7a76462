#include "fs/jni/user_info.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "fs/client/client.h"
#include "fs/client/identity/credentials.h"
#include "fs/client/identity/user_names.h"
#include "fs/common/clock.h"
#include "fs/common/immortal.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/java_classes.h"
#include "fs/jni/jni_common.h"
#include "fs/proto/security.pb.h"

namespace tovi::fs {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_COMMON_CC);

namespace {

constexpr int64_t kNameLifeSeconds = 30;

// Names by id, each valid for kNameLifeSeconds from when it was asked of the system.
class NameTable {
 public:
  // `kind` is "user" or "group", for the trace.
  explicit NameTable(const char* kind) : kind_(kind) {}

  template <typename Lookup>
  std::string Get(uint32_t id, Lookup lookup) {
    {
      const std::lock_guard lock(mutex_);
      auto it = names_.find(id);
      if (it != names_.end()) {
        if (NowSeconds() < it->second.touched + kNameLifeSeconds && !it->second.name.empty()) {
          TRACE(Debug, "IdLookup: Found %s: %s, id: %lld", kind_, it->second.name, id);
          return it->second.name;
        }
        names_.erase(it);
      }
    }
    // No lock is held while the system is asked.
    std::string name = lookup(id);
    const std::lock_guard lock(mutex_);
    names_.insert_or_assign(id, Entry{name, NowSeconds()});
    TRACE(Debug, "IdInsert: Inserted %s, %lld", name, id);
    return name;
  }

 private:
  const char* kind_;
  struct Entry {
    std::string name;
    int64_t touched;
  };
  std::mutex mutex_;
  std::unordered_map<uint32_t, Entry> names_;
};

Immortal<NameTable> uidToNameTable("user");
Immortal<NameTable> gidToNameTable("group");

constinit CachedMethod isImpersonatedUser("IsImpersonatedUser", "()Z");
constinit CachedMethod getUserID("GetUserID", "()I");
constinit CachedMethod getGroupIDList("GetGroupIDList", "()[I");
constinit CachedField userNameField("userName", "Ljava/lang/String;");
constinit CachedMethod setUserID("SetUserID", "(I)V");
constinit CachedMethod setGroupIDList("SetGroupIDList", "([I)V");
constinit RoleClass userInfoObjects(toviUserInfoClass);

// A call into Java that threw counts as a failure, and its exception is not left pending for the
// native's caller, which asked for an error code instead.
bool Threw(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

}  // namespace

std::string CachedUserName(uid_t uid) {
  return uidToNameTable->Get(uid, [](uint32_t id) {
    std::string name = GetUserName(id);
    TRACE(Debug, "GetUserName: Inserting to uid-table %s, %lld", name, id);
    return name;
  });
}

std::string CachedGroupName(gid_t gid) {
  return gidToNameTable->Get(gid, [](uint32_t id) {
    std::string name = GetGroupName(id);
    TRACE(Debug, "GetGroupName: Inserting to gid-table %s, %lld", name, id);
    return name;
  });
}

int SetThreadUser(JNIEnv* env, TovClient* client, jobject userInfo) {
  TRACE(Debug, "SetThreadUser: Obtaining the object info for UserInfo object %p", userInfo);
  if (userInfo == nullptr || client == nullptr) {
    SetThreadLocalDefaultUserInfo();
    return 0;
  }
  if (!userInfoObjects.Admits(env, userInfo)) {
    TRACE(Err, "SetThreadUser: Unable to obtain the ToviUserInfo class");
    return -1;
  }
  jmethodID isImpersonated = isImpersonatedUser.Get(env, userInfoObjects.get());
  if (isImpersonated == nullptr) {
    TRACE(Err, "SetThreadUser: Unable to obtain IsImpersonatedUser");
    return -1;
  }
  const bool impersonated = env->CallBooleanMethod(userInfo, isImpersonated);
  if (Threw(env)) return -1;
  if (!impersonated) {
    SetThreadLocalDefaultUserInfo();
    return 0;
  }
  if (!client->impersonation().ImpersonationEnabled()) {
    TRACE(Debug, "SetThreadUser: Setting to default user because impersonation is not enabled");
    SetThreadLocalDefaultUserInfo();
    return 0;
  }
  jmethodID userMethod = getUserID.Get(env, userInfoObjects.get());
  if (userMethod == nullptr) {
    TRACE(Err, "SetThreadUser: Unable to obtain GetUserID method ID for the ToviUserInfo class");
    return -1;
  }
  jmethodID groupsMethod = getGroupIDList.Get(env, userInfoObjects.get());
  if (groupsMethod == nullptr) {
    TRACE(Err, "SetThreadUser: Unable to get GetGroupIDList method ID for the ToviUserInfo class");
    return -1;
  }
  const auto uid = static_cast<uid_t>(env->CallIntMethod(userInfo, userMethod));
  if (Threw(env)) return -1;

  if (client->impersonation().PerformImpersonationCheck()) {
    // A uid that the system does not know has no name, and may not be acted for.
    const std::string name = CachedUserName(uid);
    uid_t named = 0;
    const bool known = GetUid(name.c_str(), &named) == 0 && named == uid;
    if (!client->impersonation().UserValidForOperation(uid, known ? name.c_str() : nullptr)) {
      TRACE(Err,
            "SetThreadUser: User %u is not authorized to perform this operation, check the "
            "impersonation configuration",
            uid);
      return -EACCES;
    }
  } else {
    TRACE(Debug, "SetThreadUser: userID set to %u", uid);
  }

  LocalRef groups(env, static_cast<jintArray>(env->CallObjectMethod(userInfo, groupsMethod)));
  if (Threw(env)) return -1;
  // A user without a list has no groups.
  const auto ids = ReadIntArray(env, groups.get()).value_or(std::vector<jint>{});
  const std::vector<gid_t> gids(ids.begin(), ids.end());
  SetThreadLocalUserInfo(uid, gids);
  return 0;
}

int GetUserInfo(JNIEnv* env, jobject userInfo) {
  TRACE(Debug, "GetUserInfo: Getting info for object %p", userInfo);
  if (!userInfoObjects.Admits(env, userInfo)) {
    TRACE(Err, "GetUserInfo: Unable to get the ToviUserInfo class from Java");
    return -1;
  }
  jclass members = userInfoObjects.get();
  jfieldID nameId = userNameField.Get(env, members);
  if (nameId == nullptr) {
    TRACE(Err,
          "GetUserInfo: Unable to get the userName field ID of the ToviUserInfo object from Java");
    return -1;
  }
  jmethodID setUser = setUserID.Get(env, members);
  if (setUser == nullptr) {
    TRACE(
        Err,
        "GetUserInfo: Unable to get the SetUserID method ID of the ToviUserInfo object from Java");
    return -1;
  }
  jmethodID setGroups = setGroupIDList.Get(env, members);
  if (setGroups == nullptr) {
    TRACE(Err,
          "GetUserInfo: Unable to get the SetGroupID method ID of the ToviUserInfo object from "
          "Java");
    return -1;
  }
  jmethodID isImpersonated = isImpersonatedUser.Get(env, members);
  if (isImpersonated == nullptr) {
    TRACE(Err,
          "GetUserInfo: Unable to get the IsImpersonatedUser method ID of the ToviUserInfo object "
          "from Java");
    return -1;
  }
  LocalRef name(env, static_cast<jstring>(env->GetObjectField(userInfo, nameId)));
  if (!name) {
    TRACE(Err,
          "GetUserInfo: Unable to get the value of the userName member field of the ToviUserInfo "
          "object from Java");
    return -1;
  }
  const bool impersonated = env->CallBooleanMethod(userInfo, isImpersonated);
  if (Threw(env)) return -1;
  const JavaString chars(env, name.get());
  if (!chars.ok()) {
    TRACE(Err,
          "GetUserInfo: Unable to get a character representation of the jstring value of "
          "userName");
    return -1;
  }
  TRACE(Debug, "GetUserInfo: Getting user info for user %s", chars.c_str());

  CredentialsMsg creds;
  if (int err = AddCredentials(&creds, impersonated ? chars.c_str() : nullptr)) return err;

  const std::vector<jint> gids(creds.gids().begin(), creds.gids().end());
  int result = 0;
  LocalRef groups(env, gids.empty() ? nullptr : NewIntArray(env, gids));
  if (!gids.empty() && !groups) {
    TRACE(Err, "GetUserInfo: Unable to get a jint array for group IDs");
    env->ExceptionClear();
    result = -1;
  }
  env->CallVoidMethod(userInfo, setUser, static_cast<jint>(creds.uid()));
  if (Threw(env)) return -1;
  env->CallVoidMethod(userInfo, setGroups, groups.get());
  if (Threw(env)) return -1;
  return result;
}

}  // namespace tovi::fs
