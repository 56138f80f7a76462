// The natives of RpcNative: the RPC runtime as the transport of Java servers and tools. Messages
// cross as serialised bytes, which are never parsed here; bindings and incoming calls cross as
// their addresses.
//
// No thread of the runtime ever enters Java: a reply's body is copied out on the RPC thread and
// made into an array on the caller's.

#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fs/common/errors.h"
#include "fs/common/immortal.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/jni_common.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcthr.h"
#include "java/com_tovi_fs_jni_RpcNative.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(RPC, FS_RPC_RPCJNI_CC);

RpcBinding* Binding(jlong handle) { return reinterpret_cast<RpcBinding*>(handle); }
RpcCallContext* Context(jlong handle) { return reinterpret_cast<RpcCallContext*>(handle); }

void ThrowSecurityException(JNIEnv* env, const char* format, uint64_t peer) {
  const auto ip = static_cast<uint32_t>(peer >> 32);
  char text[512];
  snprintf(text, sizeof text, format, ip >> 24, ip >> 16 & 0xFF, ip >> 8 & 0xFF, ip & 0xFF,
           static_cast<int>(peer & 0xFFFF));
  LocalRef clazz(env, env->FindClass("com/tovi/security/ToviSecurityException"));
  if (clazz) env->ThrowNew(clazz.get(), text);
}

jlong CreateBinding(JNIEnv* env, std::span<const uint32_t> ips, jint port, jint srcPort,
                    jstring clusterName, jint keyType) {
  const JavaString cluster(env, clusterName);
  if (ips.empty() || !cluster.ok()) return 0;
  const BindingTarget target{
      .ips = ips,
      .port = static_cast<uint16_t>(port),
      .clusterName = std::string(cluster.view()),
      .keyType = static_cast<ServerKeyType>(keyType),
      .listenPort = static_cast<uint16_t>(srcPort),
  };
  return reinterpret_cast<jlong>(RpcBinding::GetBindingTo(target));
}

std::optional<std::vector<uint32_t>> ReadAddresses(JNIEnv* env, jintArray array) {
  auto ints = ReadIntArray(env, array);
  if (!ints) return std::nullopt;
  return std::vector<uint32_t>(ints->begin(), ints->end());
}

jint Initialize(JNIEnv* env, jint port, jstring clusterName, std::span<const uint32_t> programs) {
  const JavaString cluster(env, clusterName);
  if (clusterName != nullptr && !cluster.ok()) return -EINVAL;
  return RpcThr::Initialize(static_cast<uint16_t>(port), cluster.value(), 0, programs);
}

// The fields of the objects that describe incoming calls to Java. A server may describe them with
// objects of any class that has the fields, its own among them: their ids are looked up on the
// class of the object, all of them before any is kept, and kept with that class, which is held for
// the life of the process. An object is described with the ids of a class that it is an instance
// of, and only those.
class CallFields {
 public:
  enum Field : uint8_t {
    kBinding,
    kContext,
    kPeerIpPort,
    kProgramId,
    kProcedureId,
    kAllowsImpersonation,
    kIsCrossClusterCall,
    kCredsArray,
    kFieldCount,
  };
  using Ids = std::array<jfieldID, kFieldCount>;

  // The ids for `object`. Nothing when its class lacks a field: the NoSuchFieldError that names
  // the first one missing is left pending, so that the caller of waitForRequest learns what its
  // class lacks, and nothing is kept.
  std::optional<Ids> For(JNIEnv* env, jobject object) {
    {
      const std::lock_guard lock(mutex_);
      for (const Kept& kept : kept_) {
        if (env->IsInstanceOf(object, kept.clazz) == JNI_TRUE) return kept.ids;
      }
    }
    const LocalRef clazz(env, env->GetObjectClass(object));
    if (!clazz) return std::nullopt;
    Ids ids{};
    for (size_t i = 0; i < kFieldCount; ++i) {
      ids[i] = env->GetFieldID(clazz.get(), kFields[i].name, kFields[i].signature);
      if (ids[i] == nullptr) return std::nullopt;
    }
    Keep(env, clazz.get(), ids);
    return ids;
  }

 private:
  struct Kept {
    jclass clazz;
    Ids ids;
  };
  struct Named {
    const char* name;
    const char* signature;
  };
  static constexpr std::array<Named, kFieldCount> kFields{{
      {"binding", "J"},
      {"context", "J"},
      {"peerIpPort", "J"},
      {"programId", "I"},
      {"procedureId", "I"},
      {"allowsImpersonation", "Z"},
      {"isCrossClusterCall", "Z"},
      {"credsArray", "[B"},
  }};

  // Keeps the ids with their class, unless another thread has just kept that class. A class that
  // cannot be held is looked up again next time.
  void Keep(JNIEnv* env, jclass clazz, const Ids& ids) {
    auto held = static_cast<jclass>(env->NewGlobalRef(clazz));
    if (held == nullptr) {
      if (env->ExceptionCheck()) env->ExceptionClear();
      return;
    }
    const std::lock_guard lock(mutex_);
    for (const Kept& kept : kept_) {
      if (env->IsSameObject(kept.clazz, held) == JNI_TRUE) {
        env->DeleteGlobalRef(held);
        return;
      }
    }
    try {
      kept_.push_back({held, ids});
    } catch (...) {
      env->DeleteGlobalRef(held);
    }
  }

  std::mutex mutex_;
  std::vector<Kept> kept_;
};
Immortal<CallFields> callFields;

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_RpcNative_doNotTimeout(JNIEnv*, jclass, jlong binding) {
  if (binding != 0) Binding(binding)->SetDoNotTimeout();
}

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_RpcNative_setAllowImpersonation(JNIEnv*, jclass,
                                                                            jlong binding) {
  if (binding != 0) Binding(binding)->SetAllowImpersonation();
}

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_RpcNative_registerProgramId(JNIEnv*, jclass,
                                                                        jint programId) {
  Barrier([&] {
    if (RpcThr::ExportProgram(static_cast<uint32_t>(programId)) != 0) {
      TRACE(Err, "Could not export program %d for Java", programId);
    }
  });
}

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_RpcNative_sendReply(JNIEnv* env, jclass, jlong binding,
                                                                jlong context, jbyteArray reply) {
  if (binding == 0 || context == 0) return;
  Barrier([&] {
    const PinnedBytes bytes(env, reply);
    if (!bytes.ok()) {
      // The call must still end, or its context would never go back.
      RpcThr::RejectCall(Binding(binding), Context(context));
      return;
    }
    const iovec body{const_cast<uint8_t*>(bytes.span().data()), bytes.span().size()};
    (void)RpcThr::SendReply(Binding(binding), Context(context), {.data = {&body, 1}});
  });
}

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_RpcNative_rejectCall(JNIEnv*, jclass, jlong binding,
                                                                 jlong context) {
  if (binding == 0 || context == 0) return;
  Barrier([&] { RpcThr::RejectCall(Binding(binding), Context(context)); });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_fs_jni_RpcNative_sendRequest(
    JNIEnv* env, jclass, jlong binding, jint programId, jint procedureId, jbyteArray request) {
  if (binding == 0) return nullptr;
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    std::vector<uint8_t> replyBody;
    int err = 0;
    {
      const PinnedBytes bytes(env, request);
      if (!bytes.ok()) return nullptr;
      err = RpcThr::SendJavaRequest(
          Binding(binding), static_cast<uint16_t>(programId), static_cast<uint16_t>(procedureId),
          bytes.span(),
          [&](std::span<const uint8_t> body) { replyBody.assign(body.begin(), body.end()); });
    }
    if (err == kErrInvalidTicket) {
      ThrowSecurityException(env,
                             "Unable to communicate with %d.%d.%d.%d:%d. Retry after obtaining a "
                             "new ticket using tovilogin",
                             Binding(binding)->GetPeer());
    } else if (err == kErrNoTicket) {
      ThrowSecurityException(env,
                             "You do not have a ticket to communicate with %d.%d.%d.%d:%d. Retry "
                             "after obtaining a new ticket using tovilogin",
                             Binding(binding)->GetPeer());
    }
    if (err != 0 || replyBody.empty()) return nullptr;
    return NewByteArray(env, replyBody);
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_RpcNative_init(JNIEnv* env, jclass, jint port,
                                                           jstring clusterName) {
  return Barrier<jint>(-ENOMEM, [&] { return Initialize(env, port, clusterName, {}); });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_RpcNative_initAndExport(JNIEnv* env, jclass, jint port,
                                                                    jstring clusterName,
                                                                    jintArray programIds) {
  return Barrier<jint>(-ENOMEM, [&]() -> jint {
    const auto programs = ReadAddresses(env, programIds);
    if (!programs) return -EINVAL;
    return Initialize(env, port, clusterName, *programs);
  });
}

JNIEXPORT jlong JNICALL Java_com_tovi_fs_jni_RpcNative_createBindingForIpsWithSrcPort(
    JNIEnv* env, jclass, jintArray ipaddrs, jint port, jint srcPort, jstring clusterName,
    jint keyType) {
  return Barrier<jlong>(0, [&]() -> jlong {
    const auto ips = ReadAddresses(env, ipaddrs);
    if (!ips) return 0;
    return CreateBinding(env, *ips, port, srcPort, clusterName, keyType);
  });
}

JNIEXPORT jlong JNICALL Java_com_tovi_fs_jni_RpcNative_createBindingForIps(
    JNIEnv* env, jclass, jintArray ipaddrs, jint port, jstring clusterName, jint keyType) {
  return Barrier<jlong>(0, [&]() -> jlong {
    const auto ips = ReadAddresses(env, ipaddrs);
    if (!ips) return 0;
    return CreateBinding(env, *ips, port, ListenPort, clusterName, keyType);
  });
}

JNIEXPORT jlong JNICALL Java_com_tovi_fs_jni_RpcNative_createBindingFor(JNIEnv* env, jclass,
                                                                        jint ipaddr, jint port,
                                                                        jstring clusterName,
                                                                        jint keyType) {
  return Barrier<jlong>(0, [&]() -> jlong {
    const uint32_t ip = static_cast<uint32_t>(ipaddr);
    return CreateBinding(env, {&ip, 1}, port, ListenPort, clusterName, keyType);
  });
}

JNIEXPORT jlong JNICALL Java_com_tovi_fs_jni_RpcNative_getIpPortFromBinding(JNIEnv*, jclass,
                                                                            jlong binding) {
  return binding == 0 ? 0 : static_cast<jlong>(Binding(binding)->GetPeer());
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_fs_jni_RpcNative_waitForRequest(JNIEnv* env, jclass,
                                                                           jobject object) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    if (object == nullptr) return nullptr;
    const std::optional<CallFields::Ids> ids = callFields->For(env, object);
    if (!ids) return nullptr;
    const auto id = [&ids](CallFields::Field field) { return (*ids)[field]; };
    RpcCallContext* context = RpcThr::JavaFetchNewCall();
    RpcBinding* binding = context->GetBinding();
    env->SetLongField(object, id(CallFields::kBinding), reinterpret_cast<jlong>(binding));
    env->SetLongField(object, id(CallFields::kContext), reinterpret_cast<jlong>(context));
    env->SetLongField(object, id(CallFields::kPeerIpPort), static_cast<jlong>(binding->GetPeer()));
    env->SetIntField(object, id(CallFields::kProgramId),
                     static_cast<jint>(context->getProgramId()));
    env->SetIntField(object, id(CallFields::kProcedureId), context->getProcedureId());
    env->SetBooleanField(object, id(CallFields::kAllowsImpersonation),
                         context->AllowImpersonation());
    env->SetBooleanField(object, id(CallFields::kIsCrossClusterCall),
                         context->IsCrossClusterCall());
    if (const CredentialsMsg* creds = context->GetCredentials()) {
      const std::string bytes = creds->SerializeAsString();
      LocalRef array(
          env, NewByteArray(env, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
      if (array) env->SetObjectField(object, id(CallFields::kCredsArray), array.get());
    }
    // The body stays the context's until the call is answered.
    return NewByteArray(env, context->Body());
  });
}
