// The natives of UnixUserGroupHelper: the operating system's users and groups. Every failure is a
// SecurityException with a fixed text.

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "fs/jni/jni_common.h"
#include "java/com_tovi_security_UnixUserGroupHelper.h"

namespace tovi::fs {
namespace {

// Lookups start with the size that the system suggests, and double while it says that the entry
// does not fit, up to a buffer of twice this.
constexpr size_t kMaxLookupBuffer = 4 << 20;
constexpr size_t kDefaultLookupBuffer = 16384;

size_t SuggestedSize(int name) {
  const long size = sysconf(name);
  return size > 0 ? static_cast<size_t>(size) : kDefaultLookupBuffer;
}

size_t GroupBufSize() {
  static const size_t size = SuggestedSize(_SC_GETGR_R_SIZE_MAX);
  return size;
}

size_t UserBufSize() {
  static const size_t size = SuggestedSize(_SC_GETPW_R_SIZE_MAX);
  return size;
}

// Runs a reentrant lookup with a buffer that grows until the entry fits. The entry, if found,
// points into `buffer`.
template <typename Entry, typename Lookup>
Entry* LookUp(size_t startSize, std::vector<char>* buffer, Entry* entry, Lookup lookup) {
  buffer->resize(startSize);
  for (;;) {
    Entry* found = nullptr;
    const int err = lookup(entry, buffer->data(), buffer->size(), &found);
    if (err == ERANGE && buffer->size() <= kMaxLookupBuffer) {
      buffer->resize(buffer->size() * 2);
      continue;
    }
    return err == 0 ? found : nullptr;
  }
}

struct UserEntry {
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<UserEntry> UserByName(const char* name) {
  std::vector<char> buffer;
  passwd entry{};
  const passwd* found = LookUp(
      UserBufSize(), &buffer, &entry,
      [&](passwd* e, char* b, size_t n, passwd** r) { return getpwnam_r(name, e, b, n, r); });
  if (found == nullptr) return std::nullopt;
  return UserEntry{found->pw_uid, found->pw_gid};
}

void ThrowSecurityException(JNIEnv* env, const char* message) {
  LocalRef clazz(env, env->FindClass("java/lang/SecurityException"));
  if (clazz) env->ThrowNew(clazz.get(), message);
}

// The user named by a Java string, or the exception raised for it.
std::optional<UserEntry> NamedUser(JNIEnv* env, jstring user) {
  const JavaString name(env, user);
  if (!name.ok()) {
    if (!env->ExceptionCheck()) ThrowSecurityException(env, "Missing username");
    return std::nullopt;
  }
  auto entry = UserByName(name.c_str());
  if (!entry) ThrowSecurityException(env, "Unknown username");
  return entry;
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jstring JNICALL Java_com_tovi_security_UnixUserGroupHelper_getGroupname(JNIEnv* env,
                                                                                  jobject,
                                                                                  jint gid) {
  return Barrier<jstring>(nullptr, [&]() -> jstring {
    std::vector<char> buffer;
    group entry{};
    const group* found =
        LookUp(GroupBufSize(), &buffer, &entry, [&](group* e, char* b, size_t n, group** r) {
          return getgrgid_r(static_cast<gid_t>(gid), e, b, n, r);
        });
    if (found == nullptr) {
      ThrowSecurityException(env, "Unknown gid");
      return nullptr;
    }
    return NewJavaString(env, found->gr_name);
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_security_UnixUserGroupHelper_getGroupId(JNIEnv* env, jobject,
                                                                             jstring jgroup) {
  return Barrier<jint>(-1, [&]() -> jint {
    const JavaString name(env, jgroup);
    if (!name.ok()) {
      if (!env->ExceptionCheck()) ThrowSecurityException(env, "Missing groupname");
      return -1;
    }
    std::vector<char> buffer;
    group entry{};
    const group* found =
        LookUp(GroupBufSize(), &buffer, &entry, [&](group* e, char* b, size_t n, group** r) {
          return getgrnam_r(name.c_str(), e, b, n, r);
        });
    if (found == nullptr) {
      ThrowSecurityException(env, "Unknown groupname");
      return -1;
    }
    return static_cast<jint>(found->gr_gid);
  });
}

JNIEXPORT jstring JNICALL
Java_com_tovi_security_UnixUserGroupHelper_getLoggedinUsername(JNIEnv* env, jobject) {
  return Barrier<jstring>(nullptr, [&]() -> jstring {
    const uid_t uid = getuid();
    std::vector<char> buffer;
    passwd entry{};
    const passwd* found = LookUp(
        UserBufSize(), &buffer, &entry,
        [&](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); });
    if (found == nullptr) return NewJavaString(env, std::to_string(static_cast<int>(uid)));
    return NewJavaString(env, found->pw_name);
  });
}

JNIEXPORT jstring JNICALL Java_com_tovi_security_UnixUserGroupHelper_getUsername(JNIEnv* env,
                                                                                 jobject,
                                                                                 jint uid) {
  return Barrier<jstring>(nullptr, [&]() -> jstring {
    std::vector<char> buffer;
    passwd entry{};
    const passwd* found =
        LookUp(UserBufSize(), &buffer, &entry, [&](passwd* e, char* b, size_t n, passwd** r) {
          return getpwuid_r(static_cast<uid_t>(uid), e, b, n, r);
        });
    if (found == nullptr) {
      ThrowSecurityException(env, "Unknown uid");
      return nullptr;
    }
    return NewJavaString(env, found->pw_name);
  });
}

JNIEXPORT void JNICALL Java_com_tovi_security_UnixUserGroupHelper_setUID(JNIEnv* env, jobject,
                                                                         jstring user) {
  Barrier([&] {
    const auto entry = NamedUser(env, user);
    if (entry && setuid(entry->uid) != 0) {
      ThrowSecurityException(env, "Cannot setuid for the process");
    }
  });
}

JNIEXPORT jintArray JNICALL Java_com_tovi_security_UnixUserGroupHelper_getGroups(JNIEnv* env,
                                                                                 jobject,
                                                                                 jstring user) {
  return Barrier<jintArray>(nullptr, [&]() -> jintArray {
    const JavaString name(env, user);
    if (!name.ok()) {
      if (!env->ExceptionCheck()) ThrowSecurityException(env, "Missing username");
      return nullptr;
    }
    const auto entry = UserByName(name.c_str());
    int count = 0;
    if (entry && getgrouplist(name.c_str(), entry->gid, nullptr, &count) == -1 && count > 0) {
      std::vector<gid_t> gids(static_cast<size_t>(count));
      if (getgrouplist(name.c_str(), entry->gid, gids.data(), &count) >= 0) {
        const std::vector<jint> ids(gids.begin(), gids.begin() + count);
        return NewIntArray(env, ids);
      }
    }
    ThrowSecurityException(env, "Unknown username");
    return nullptr;
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_security_UnixUserGroupHelper_getUserId(JNIEnv* env, jobject,
                                                                            jstring user) {
  return Barrier<jint>(-1, [&]() -> jint {
    const auto entry = NamedUser(env, user);
    return entry ? static_cast<jint>(entry->uid) : -1;
  });
}
