// The Java classes whose objects the natives make, held for the life of the process so that any
// thread can make them.
//
// Thread-safe.

#pragma once

#include <jni.h>

#include "fs/jni/jni_common.h"

namespace tovi::fs {

inline constinit CachedClass fileStatusClass("com/tovi/fs/jni/JNIFileStatus");
inline constinit CachedClass blockLocationClass("com/tovi/fs/jni/JNIBlockLocation");
inline constinit CachedClass inodeAttributesClass("com/tovi/fs/jni/InodeAttributes");
inline constinit CachedClass stringClass("java/lang/String");
// Optional: without it the cluster's status is not available.
inline constinit CachedClass fsStatusClass("com/tovi/fs/jni/JNIFsStatus");
inline constinit CachedClass mutableErrClass("com/tovi/security/JNISecurity$MutableErr");

// The classes of the objects that Java passes in, by role (RoleClass): loaded with the others, on
// the thread of ToviClient.init, where the class loader of the library's own classes finds them.
// Optional: a role whose class is missing then finds it on first need, or refuses its objects.
inline constinit CachedClass errorValueClass("com/tovi/fs/jni/ErrorValue");
inline constinit CachedClass toviUserInfoClass("com/tovi/fs/jni/ToviUserInfo");
inline constinit CachedClass secondaryFidClass("com/tovi/fs/jni/SecondaryFid");
inline constinit CachedClass pageClass("com/tovi/fs/jni/Page");
inline constinit CachedClass bufferClass("java/nio/Buffer");
inline constinit CachedClass toviPutClass("com/tovi/fs/jni/ToviPut");
inline constinit CachedClass toviKeyValueClass("com/tovi/fs/jni/ToviKeyValue");
inline constinit CachedClass toviResultClass("com/tovi/fs/jni/ToviResult");
inline constinit CachedClass toviGetClass("com/tovi/fs/jni/ToviGet");
inline constinit CachedClass toviScanClass("com/tovi/fs/jni/ToviScan");
inline constinit CachedClass toviRowConstraintClass("com/tovi/fs/jni/ToviRowConstraint");
inline constinit CachedClass toviIncrementClass("com/tovi/fs/jni/ToviIncrement");
// The elements of the byte[][] arguments: column names and split keys.
inline constinit CachedClass byteArrayClass("[B");

// Loads the classes that are not held yet. False, with the exception of the first missing one
// pending, unless all but the optional ones are there.
[[nodiscard]] bool CacheAndRefClass(JNIEnv* env);
void UnRefClass(JNIEnv* env);

}  // namespace tovi::fs
