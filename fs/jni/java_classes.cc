/*
 * Loads the library's Java classes into global references and releases some of them again.
 * CacheAndRefClass tries the role classes first and goes on without those that fail, stops at the
 * first required class it cannot hold, then loads the status class, whose absence it tolerates,
 * and lets the last class decide the result. Classes loaded before a failure stay held, so a later
 * call looks up just those still lacking.
 */
#include "fs/jni/java_classes.h"

#include <array>

#include "fs/common/trace/trace.h"

namespace tovi::fs {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_COMMON_CC);

namespace {

constexpr std::array kRequired{&fileStatusClass, &blockLocationClass, &inodeAttributesClass,
                               &stringClass};
constexpr std::array kRoles{
    &errorValueClass,        &toviUserInfoClass,  &secondaryFidClass, &pageClass,    &bufferClass,
    &toviPutClass,           &toviKeyValueClass,  &toviResultClass,   &toviGetClass, &toviScanClass,
    &toviRowConstraintClass, &toviIncrementClass, &byteArrayClass};

}  // namespace

bool CacheAndRefClass(JNIEnv* env) {
  for (CachedClass* clazz : kRoles) {
    if (clazz->Load(env) != CachedClass::Loaded::kHeld) {
      // A failed FindClass leaves its exception pending, and the next lookup must not run with
      // one, so it is cleared before the loop goes on.
      if (env->ExceptionCheck()) env->ExceptionClear();
      TRACE(Err, "Could not find %s class", clazz->ShortName());
    }
  }
  for (CachedClass* clazz : kRequired) {
    switch (clazz->Load(env)) {
      case CachedClass::Loaded::kHeld:
        continue;
      case CachedClass::Loaded::kMissing:
        TRACE(Err, "Could not find %s class", clazz->ShortName());
        // The exception stays pending for the caller, as no further JNI call follows here.
        return false;
      case CachedClass::Loaded::kNoReference:
        TRACE(Err, "Could not create global ref for %s Class", clazz->ShortName());
        return false;
    }
  }
  switch (fsStatusClass.Load(env)) {
    case CachedClass::Loaded::kHeld:
      break;
    case CachedClass::Loaded::kMissing:
      env->ExceptionClear();
      TRACE(Err, "Could not find JNIFsStatus class");
      break;
    case CachedClass::Loaded::kNoReference:
      TRACE(Err, "Could not create global ref for JNIFsStatus Class");
      break;
  }
  // The class of the security natives.
  switch (mutableErrClass.Load(env)) {
    case CachedClass::Loaded::kHeld:
      return true;
    case CachedClass::Loaded::kMissing:
      TRACE(Err, "Could not find Key class %s", mutableErrClass.name());
      return false;
    case CachedClass::Loaded::kNoReference:
      TRACE(Err, "Could not get global ref for class %s", mutableErrClass.name());
      return false;
  }
  return false;
}

void UnRefClass(JNIEnv* env) {
  for (CachedClass* clazz : {&stringClass, &fileStatusClass, &blockLocationClass,
                             &inodeAttributesClass, &fsStatusClass, &mutableErrClass}) {
    clazz->Unload(env);
  }
}

}  // namespace tovi::fs
