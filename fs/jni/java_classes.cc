#include "fs/jni/java_classes.h"

#include <array>

#include "fs/common/trace/trace.h"

namespace tovi::fs {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_COMMON_CC);

namespace {

constexpr std::array kRequired{&fileStatusClass, &blockLocationClass, &inodeAttributesClass,
                               &stringClass, &mutableErrClass};

}  // namespace

bool CacheAndRefClass(JNIEnv* env) {
  for (CachedClass* clazz : kRequired) {
    if (!clazz->Load(env)) {
      TRACE(Err, "Could not find %s class", clazz->name());
      return false;
    }
  }
  if (!fsStatusClass.Load(env)) {
    env->ExceptionClear();
    TRACE(Err, "Could not find JNIFsStatus class");
  }
  return true;
}

void UnRefClass(JNIEnv* env) {
  for (CachedClass* clazz : kRequired) clazz->Unload(env);
  fsStatusClass.Unload(env);
}

}  // namespace tovi::fs
