// Who a native acts for: the names of users and groups, kept for half a minute so that a listing
// does not ask the system once per entry, and the identity that a Java user-info object gives the
// calling thread.
//
// Thread-safe.

#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include <jni.h>

namespace tovi::fs {

class TovClient;

// The name of a user or group, or its id in decimal when the system has none.
std::string CachedUserName(uid_t uid);
std::string CachedGroupName(gid_t gid);

// Makes the calling thread act for the user of `userInfo`, or for the process when that is null
// or not impersonated. The thread keeps it after the native. Returns 0, -1 when the object cannot
// be asked, or -EACCES when the client may not act for that user; the thread's identity is then
// left alone.
[[nodiscard]] int SetThreadUser(JNIEnv* env, TovClient* client, jobject userInfo);

// Fills a ToviUserInfo with the uid and groups that requests for it carry. Returns 0, -1 for an
// unusable object, or the error of an unknown user, which leaves the object alone.
[[nodiscard]] int GetUserInfo(JNIEnv* env, jobject userInfo);

}  // namespace tovi::fs
