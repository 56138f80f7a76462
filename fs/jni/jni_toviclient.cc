// The natives of ToviClient that start the library and make and end client handles.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/client/client.h"
#include "fs/client/io/shmem.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/process/startup.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/handles.h"
#include "fs/jni/java_classes.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/user_info.h"
#include "java/com_tovi_fs_jni_ToviClient.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_TOVICLIENT_CC);

// The name of the process's real user, made by the first init that is given a holder for it.
std::mutex processUserMutex;
jstring processUserName = nullptr;

constinit CachedMethod fsStatusConstructor("<init>", "(JJJ)V");

std::optional<std::string> spoofUserName;
std::optional<std::string> spoofGroupName;
std::once_flag spoofRecorded;

void FillUserNameHolder(JNIEnv* env, jobject holder) {
  const std::lock_guard lock(processUserMutex);
  if (processUserName == nullptr) {
    LocalRef name(env, NewJavaString(env, CachedUserName(getuid())));
    if (!name) return;
    processUserName = static_cast<jstring>(env->NewGlobalRef(name.get()));
    if (processUserName == nullptr) return;
  }
  // Each holder may be of a class of its own.
  LocalRef clazz(env, env->GetObjectClass(holder));
  jfieldID field = env->GetFieldID(clazz.get(), "username", "Ljava/lang/String;");
  if (field == nullptr) {
    env->ExceptionClear();
    return;
  }
  env->SetObjectField(holder, field, processUserName);
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_init(
    JNIEnv* env, jclass, jint memPoolSize, jstring allTrace, jboolean disableLocalIO,
    jboolean jaggregateWrites, jint numWriterThreads, jobject jniusername, jint rpcTimeout,
    jint dbPutThresholdMB, jint dbPutThresholdSec, jint dbPutBufSize, jint slowOpsThreshold,
    jint blQueueSizeMB, jint blFlags) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    if (!ClientInitialized()) {
      const StartupOptions options{
          .memPoolSize = memPoolSize,
          .trace = JavaString(env, allTrace).value().value_or(""),
          .disableLocalIO = disableLocalIO != JNI_FALSE,
          .aggregateWrites = jaggregateWrites != JNI_FALSE,
          .numWriterThreads = numWriterThreads,
          .rpcTimeout = rpcTimeout,
          .dbPutThresholdMB = dbPutThresholdMB,
          .dbPutThresholdSec = dbPutThresholdSec,
          .dbPutBufSize = dbPutBufSize,
          .slowOpsThreshold = slowOpsThreshold,
          .blQueueSizeMB = blQueueSizeMB,
          .blFlags = blFlags,
      };
      if (const int err = InitializeClient(options)) return err;
    }
    if (jniusername != nullptr) FillUserNameHolder(env, jniusername);
    if (!CacheAndRefClass(env)) {
      TRACE(Err, "CacheAndRef failed during configuration init");
      UnRefClass(env);
      return 1;
    }
    return 0;
  });
}

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_ToviClient_cleanup(JNIEnv*, jclass) {}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_GetUserInfo(JNIEnv* env, jclass,
                                                                   jobject userInfo) {
  return Barrier<jint>(-1, [&]() -> jint {
    if (const int err = InitializeFirstStage()) {
      fprintf(stderr, "GetUserInfo: Unable to initialize client, rc %d\n", err);
      return err;
    }
    return GetUserInfo(env, userInfo);
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_initSpoofedUser(JNIEnv* env, jclass,
                                                                       jstring spoofedUser, jint,
                                                                       jstring spoofedGroup, jint) {
  Barrier([&] {
    std::call_once(spoofRecorded, [&] {
      spoofUserName = JavaString(env, spoofedUser).value();
      spoofGroupName = JavaString(env, spoofedGroup).value();
    });
  });
  return 0;
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_getNumRAPages(JNIEnv*, jclass) {
  return shmem->GetNumRAPages();
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviClient_getNumAvailRAPages(JNIEnv*, jclass) {
  return shmem->GetNumAvailRAPages();
}

JNIEXPORT jlong JNICALL Java_com_tovi_fs_jni_ToviClient_OpenClient(JNIEnv* env, jobject,
                                                                   jstring cluster, jlongArray ips,
                                                                   jstring auth,
                                                                   jboolean dontCache) {
  return Barrier<jlong>(0, [&]() -> jlong {
    TRACE(Debug, " -- Enter JNI OpenClient -- ");
    const auto addresses = ReadLongArray(env, ips);
    if (!ClientInitialized() || !addresses) return 0;
    // An address is the IPv4 address in the high 32 bits and the port in the low ones.
    for (const jlong address : *addresses) {
      if ((static_cast<uint64_t>(address) & 0xffffffff) <= UINT16_MAX) continue;
      TRACE(Err, "OpenClient: a DUDA's port of %lld is above 65535",
            static_cast<uint64_t>(address) & 0xffffffff);
      return 0;
    }
    ClientOptions options{
        .clusterName = JavaString(env, cluster).value().value_or(""),
        .dudaIps = {addresses->begin(), addresses->end()},
        .authority = JavaString(env, auth).value(),
        .dontCache = dontCache != JNI_FALSE,
    };
    std::unique_ptr<TovClient> client = TovClient::GetClient(options);
    TRACE(Debug, " -- Exit JNI OpenClient -- ");
    return reinterpret_cast<jlong>(client.release());
  });
}

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_ToviClient_CloseClient(JNIEnv*, jobject,
                                                                   jlong clntPtr) {
  if (clntPtr == 0) return;
  Barrier([&] {
    TRACE(Debug, " -- Enter JNI CloseClient -- ");
    TovClient::PutClient(reinterpret_cast<TovClient*>(clntPtr));
    TRACE(Debug, " -- Exit JNI CloseClient -- ");
  });
}

JNIEXPORT jstring JNICALL Java_com_tovi_fs_jni_ToviClient_getZkConnectString(JNIEnv* env, jclass,
                                                                             jlong clntPtr,
                                                                             jboolean cached) {
  if (clntPtr == 0) return nullptr;
  return Barrier<jstring>(nullptr, [&]() -> jstring {
    const std::string text = ClientOf(clntPtr)->cidCache().getZkConnectString(cached);
    return text.empty() ? nullptr : NewJavaString(env, text);
  });
}

JNIEXPORT jobject JNICALL Java_com_tovi_fs_jni_ToviClient_getStatus(JNIEnv* env, jobject,
                                                                    jlong clntPtr) {
  if (clntPtr == 0) return nullptr;
  return Barrier<jobject>(nullptr, [&]() -> jobject {
    uint64_t capacity = 0;
    uint64_t used = 0;
    // An answer without the sizes counts them as 0.
    (void)ClientOf(clntPtr)->cidCache().getDiskStatus(&capacity, &used);
    if (fsStatusClass.get() == nullptr) return nullptr;
    TRACE(Debug, " -- Enter createJNIFsStatus -- ");
    jmethodID constructor = fsStatusConstructor.Get(env, fsStatusClass.get());
    if (constructor == nullptr) {
      TRACE(Err, "Could not find JNIFsStatus constructor");
      std::fputs("Could not find JNIFsStatus constructor", stderr);
      env->ExceptionClear();
      return nullptr;
    }
    jobject status = env->NewObject(fsStatusClass.get(), constructor, jlong(capacity), jlong(used),
                                    jlong(capacity - std::min(used, capacity)));
    TRACE(Debug, " -- Exit createJNIFsStatus -- ");
    return status;
  });
}
