// The natives of JNISecurity that concern whole clusters: their security options, the blacklist
// of users, and the server key. A missing or empty argument raises IllegalArgumentException.

#include <optional>
#include <string>
#include <vector>

#include "fs/jni/jni_common.h"
#include "fs/rpc/blacklist.h"
#include "fs/rpc/key_retrieval.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/security/security.h"
#include "java/com_tovi_security_JNISecurity.h"

namespace tovi::fs {
namespace {

Security& security() { return Security::GetSecurityInstance(); }

void ThrowIllegalArgument(JNIEnv* env, const char* text) {
  LocalRef clazz(env, env->FindClass("java/lang/IllegalArgumentException"));
  if (clazz) env->ThrowNew(clazz.get(), text);
}

// For the queries of a cluster's options, which answer only once the options have been read.
// Raises the exception of a missing argument or of a query before then.
std::optional<std::string> OptionCluster(JNIEnv* env, jstring clusterName, const char* native) {
  const JavaString cluster(env, clusterName);
  if (!cluster.ok()) {
    const std::string text = std::string("JNISecurity_") + native + ": NULL cluster name argument";
    if (!env->ExceptionCheck()) ThrowIllegalArgument(env, text.c_str());
    return std::nullopt;
  }
  if (!security().ClusterOptions().IsParsingDone()) {
    const std::string text = std::string("JNISecurity_") + native + ": called before Parsing Done";
    ThrowIllegalArgument(env, text.c_str());
    return std::nullopt;
  }
  return std::string(cluster.view());
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT void JNICALL Java_com_tovi_security_JNISecurity_RemoveFromBlacklist(JNIEnv* env, jclass,
                                                                              jintArray uids) {
  Barrier([&] {
    const auto ids = ReadIntArray(env, uids);
    if (!ids || ids->empty()) {
      ThrowIllegalArgument(env,
                           "JNISecurity_BlacklistAndCloseConnections: No user ids to be "
                           "blacklisted.");
      return;
    }
    const std::vector<uint32_t> users(ids->begin(), ids->end());
    RemoveFromBlacklist(users);
  });
}

JNIEXPORT void JNICALL Java_com_tovi_security_JNISecurity_BlacklistAndCloseConnections(
    JNIEnv* env, jclass, jintArray uids, jlongArray blacklistTimes, jboolean reinitBlacklist) {
  Barrier([&] {
    const auto ids = ReadIntArray(env, uids);
    const auto times = ReadLongArray(env, blacklistTimes);
    if (!ids || ids->empty()) {
      ThrowIllegalArgument(
          env, "JNISecurity_BlacklistAndCloseConnections: No user ids to be blacklisted.");
    } else if (!times || times->empty()) {
      ThrowIllegalArgument(
          env, "JNISecurity_BlacklistAndCloseConnections: No blacklisting times specified.");
    } else if (ids->size() != times->size()) {
      ThrowIllegalArgument(env,
                           "JNISecurity_BlacklistAndCloseConnections: Number of user ids does "
                           "not equal number of blacklist times passed");
    } else {
      std::vector<BlacklistedAeEntry> users;
      for (size_t i = 0; i < ids->size(); ++i) {
        users.push_back({static_cast<uint32_t>((*ids)[i]), static_cast<uint64_t>((*times)[i])});
      }
      BlacklistUsersAndCloseConnections(users, reinitBlacklist != JNI_FALSE);
    }
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_security_JNISecurity_PopulateServerKeyAndTicket(
    JNIEnv* env, jclass, jlongArray jbindings, jstring clusterName) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    const JavaString cluster(env, clusterName);
    if (!cluster.ok()) {
      ThrowIllegalArgument(env,
                           "JNISecurity_PopulateServerKeyAndTicket: NULL cluster name argument");
      return -1;
    }
    const auto handles = ReadLongArray(env, jbindings);
    if (!handles || handles->empty()) {
      ThrowIllegalArgument(
          env, "JNISecurity_PopulateServerKeyAndTicket: No Bindings passed in argument");
      return -1;
    }
    std::vector<RpcBinding*> bindings;
    for (jlong handle : *handles) {
      if (handle == 0) return EINVAL;
      bindings.push_back(reinterpret_cast<RpcBinding*>(handle));
    }
    return SecurityHelper::PopulateToviServerKeyAwait(bindings, std::string(cluster.view()));
  });
}

JNIEXPORT void JNICALL Java_com_tovi_security_JNISecurity_SetParsingDone(JNIEnv*, jclass) {
  security().ClusterOptions().SetParsingDone();
}

JNIEXPORT jboolean JNICALL Java_com_tovi_security_JNISecurity_IsParsingDone(JNIEnv*, jclass) {
  return security().ClusterOptions().IsParsingDone();
}

JNIEXPORT jstring JNICALL Java_com_tovi_security_JNISecurity_GetClusterOption(JNIEnv* env, jclass,
                                                                              jstring clusterName,
                                                                              jstring jkey) {
  return Barrier<jstring>(nullptr, [&]() -> jstring {
    const JavaString key(env, jkey);
    if (!key.ok()) {
      ThrowIllegalArgument(env, "JNISecurity_GetClusterOption: NULL cluster name argument");
      return nullptr;
    }
    const auto cluster = OptionCluster(env, clusterName, "GetClusterOption");
    std::string value;
    if (!cluster ||
        security().ClusterOptions().GetClusterOption(*cluster, std::string(key.view()), &value)) {
      return nullptr;
    }
    return NewJavaString(env, value);
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_security_JNISecurity_SetClusterOption(JNIEnv* env, jclass,
                                                                           jstring clusterName,
                                                                           jstring jkey,
                                                                           jstring jvalue) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    const JavaString cluster(env, clusterName);
    const JavaString key(env, jkey);
    const JavaString value(env, jvalue);
    if (!cluster.ok() || !key.ok() || !value.ok()) {
      ThrowIllegalArgument(env, "JNISecurity_SetClusterOption: NULL cluster name argument");
      return -1;
    }
    return security().ClusterOptions().SetClusterOption(
        std::string(cluster.view()), std::string(key.view()), std::string(value.view()));
  });
}

JNIEXPORT jstring JNICALL Java_com_tovi_security_JNISecurity_GetDudaPrincipal(JNIEnv* env, jclass,
                                                                              jstring clusterName) {
  return Barrier<jstring>(nullptr, [&]() -> jstring {
    const auto cluster = OptionCluster(env, clusterName, "GetDudaPrincipal");
    std::string value;
    if (!cluster || security().ClusterOptions().GetDudaPrincipal(*cluster, &value)) return nullptr;
    return NewJavaString(env, value);
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_security_JNISecurity_GetDudaHttpsPort(JNIEnv* env, jclass,
                                                                           jstring clusterName) {
  return Barrier<jint>(-1, [&]() -> jint {
    const auto cluster = OptionCluster(env, clusterName, "GetDudaHttpsPort");
    return cluster ? security().ClusterOptions().GetDudaHttpsPort(*cluster) : -1;
  });
}

JNIEXPORT jboolean JNICALL Java_com_tovi_security_JNISecurity_IsReplayDetectionDisabled(
    JNIEnv* env, jclass, jstring clusterName) {
  return Barrier<jboolean>(JNI_FALSE, [&]() -> jboolean {
    const auto cluster = OptionCluster(env, clusterName, "IsReplayDetectionDisabled");
    return cluster && security().ClusterOptions().IsReplayDetectionDisabled(*cluster);
  });
}

JNIEXPORT jboolean JNICALL
Java_com_tovi_security_JNISecurity_IsKerberosEnabled(JNIEnv* env, jclass, jstring clusterName) {
  return Barrier<jboolean>(JNI_FALSE, [&]() -> jboolean {
    const auto cluster = OptionCluster(env, clusterName, "IsKerberosEnabled");
    return cluster && security().ClusterOptions().IsUseKerberoseEnabled(*cluster);
  });
}

JNIEXPORT jboolean JNICALL
Java_com_tovi_security_JNISecurity_IsSecurityEnabled(JNIEnv* env, jclass, jstring clusterName) {
  return Barrier<jboolean>(JNI_FALSE, [&]() -> jboolean {
    const auto cluster = OptionCluster(env, clusterName, "IsSecurityEnabled");
    return cluster && security().ClusterOptions().IsSecurityEnabled(*cluster);
  });
}
