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

// Loads the classes that are not held yet. False, with the exception of the first missing one
// pending, unless all but the optional ones are there.
[[nodiscard]] bool CacheAndRefClass(JNIEnv* env);
void UnRefClass(JNIEnv* env);

}  // namespace tovi::fs
