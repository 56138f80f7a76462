// The natives of JNISecurity that work on tickets, keys and bytes. Messages cross as serialised
// bytes. Natives that return an array report a failure as null, with its code in the caller's
// holder; bad arguments are EINVAL there like any other failure.

#include <cstdlib>
#include <string>
#include <vector>

#include "fs/common/trace/trace.h"
#include "fs/jni/jni_common.h"
#include "fs/proto/security.pb.h"
#include "fs/security/encryption.h"
#include "fs/security/key_files.h"
#include "fs/security/random.h"
#include "fs/security/security.h"
#include "fs/security/ticket.h"
#include "java/com_tovi_security_JNISecurity.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_COMMON_CC);

constexpr size_t kMaxLocationLength = 4095;

Security& security() { return Security::GetSecurityInstance(); }

bool ValidKeyType(jint keyType) { return keyType >= DudaKey && keyType < ServerKeyTypeMax; }

// Tells the holder the code of a failure. A holder without SetValue is left alone: the caller
// still sees the null result.
void SetMutableInt(JNIEnv* env, jobject holder, int value) {
  if (holder == nullptr) return;
  // On the holder's own class each time: a subclass may have a SetValue of its own, whose id fits
  // no other holder, and this runs only on a failure.
  const LocalRef holderClass(env, env->GetObjectClass(holder));
  jmethodID method =
      holderClass ? env->GetMethodID(holderClass.get(), "SetValue", "(I)V") : nullptr;
  if (method == nullptr) {
    TRACE(Err, "Could not find JNI methodid for mutableIntSerValue method");
    env->ExceptionClear();
    return;
  }
  env->CallVoidMethod(holder, method, value);
}

jbyteArray BytesOf(JNIEnv* env, std::string_view bytes) {
  return NewByteArray(env, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// The result of an operation that yields a message: its bytes, or null with the code.
jbyteArray MessageResult(JNIEnv* env, jobject holder, int err,
                         const google::protobuf::MessageLite& message) {
  if (err != 0) {
    SetMutableInt(env, holder, err);
    return nullptr;
  }
  return BytesOf(env, message.SerializeAsString());
}

jbyteArray BytesResult(JNIEnv* env, jobject holder, int err, std::string_view bytes) {
  if (err != 0) {
    SetMutableInt(env, holder, err);
    return nullptr;
  }
  return BytesOf(env, bytes);
}

TicketTerms Terms(JNIEnv* env, jstring userName, jint uid, jintArray gids, jlong expiryTime,
                  jlong maxRenewableTimeSec, jboolean isExternal) {
  const auto groups = ReadIntArray(env, gids).value_or(std::vector<jint>{});
  return {
      .userName = JavaString(env, userName).value(),
      .uid = static_cast<uint32_t>(uid),
      .gids = {groups.begin(), groups.end()},
      .expiryTime = static_cast<uint64_t>(expiryTime),
      .maxRenewalDurationSec = static_cast<uint64_t>(maxRenewableTimeSec),
      .isExternal = isExternal != JNI_FALSE,
  };
}

// Minting refuses what would give a ticket that is no use: no key type, no expiry, no uid list.
bool MintableTerms(jint keyType, const TicketTerms& terms, jintArray gids) {
  return ValidKeyType(keyType) && terms.expiryTime != 0 && gids != nullptr;
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jint JNICALL Java_com_tovi_security_JNISecurity_Initialize(JNIEnv*, jclass) { return 0; }

JNIEXPORT jstring JNICALL
Java_com_tovi_security_JNISecurity_GetUserTicketAndKeyFileLocation(JNIEnv* env, jclass) {
  return Barrier<jstring>(nullptr, [&]() -> jstring {
    const std::string location = security().GetUserTicketAndKeyFileLocation();
    if (location.size() > kMaxLocationLength) return nullptr;
    return NewJavaString(env, location);
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_security_JNISecurity_SetTicketAndKeyInternal(
    JNIEnv* env, jclass, jint keytype, jstring clusterName, jbyteArray jticketAndKey) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    const JavaString cluster(env, clusterName);
    const auto bytes = ReadByteArray(env, jticketAndKey);
    if (!cluster.ok() || !bytes || !ValidKeyType(keytype)) return EINVAL;
    TicketAndKey ticketAndKey;
    if (!ticketAndKey.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
      return EBADMSG;
    }
    return security().SetTicketAndKey(static_cast<ServerKeyType>(keytype),
                                      std::string(cluster.view()), ticketAndKey);
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_security_JNISecurity_SetTicketAndKeyFileInternal(
    JNIEnv* env, jclass, jstring ticketFile) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    const JavaString file(env, ticketFile);
    if (!file.ok()) return EINVAL;
    return security().SetTicketAndKeyFile(std::string(file.view()));
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_security_JNISecurity_SetKeyInternal(JNIEnv* env, jclass,
                                                                         jint keyType,
                                                                         jbyteArray jkey) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    const auto bytes = ReadByteArray(env, jkey);
    if (!bytes) return EINVAL;
    // A key type outside the store is ignored.
    if (!ValidKeyType(keyType)) return 0;
    Key key;
    key.set_key(bytes->data(), bytes->size());
    return security().SetKey(static_cast<ServerKeyType>(keyType), key);
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_security_JNISecurity_SetKeyFileInternal(JNIEnv* env, jclass,
                                                                             jint keyType,
                                                                             jstring keyFile) {
  return Barrier<jint>(ENOMEM, [&]() -> jint {
    const JavaString file(env, keyFile);
    if (!file.ok()) return EINVAL;
    const std::string path(file.view());
    // As with SetKeyInternal, a key type outside the store installs nothing; the file's own
    // errors are still reported.
    if (!ValidKeyType(keyType)) {
      Key ignored;
      return ReadKeyFile(path, &ignored);
    }
    return security().SetKeyFile(static_cast<ServerKeyType>(keyType), path);
  });
}

JNIEXPORT void JNICALL Java_com_tovi_security_JNISecurity_GenerateRandomBlock(JNIEnv* env, jclass,
                                                                              jbyteArray block) {
  Barrier([&] {
    if (block == nullptr) return;
    std::vector<uint8_t> bytes(static_cast<size_t>(env->GetArrayLength(block)));
    GenerateRandomBlock(bytes);
    env->SetByteArrayRegion(block, 0, static_cast<jsize>(bytes.size()),
                            reinterpret_cast<const jbyte*>(bytes.data()));
  });
}

JNIEXPORT jlong JNICALL Java_com_tovi_security_JNISecurity_GenerateRandomNumber(JNIEnv*, jclass) {
  return static_cast<jlong>(GenerateRandomNumber());
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_security_JNISecurity_GetTicketAndKeyForClusterInternal(
    JNIEnv* env, jclass, jint keytype, jstring clusterName, jobject err) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    const JavaString cluster(env, clusterName);
    TicketAndKey ticketAndKey;
    const int code =
        !cluster.ok() || !ValidKeyType(keytype)
            ? EINVAL
            : security().GetTicketAndKeyForCluster(static_cast<ServerKeyType>(keytype),
                                                   std::string(cluster.view()), &ticketAndKey);
    return MessageResult(env, err, code, ticketAndKey);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_security_JNISecurity_DecodeDataFromKeyFile(
    JNIEnv* env, jclass, jbyteArray data, jobject err) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    const auto entry = ReadByteArray(env, data);
    std::string message;
    const int code =
        !entry ? EINVAL
               : DecodeDataFromKeyFile(
                     {reinterpret_cast<const char*>(entry->data()), entry->size()}, &message);
    return BytesResult(env, err, code, message);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_security_JNISecurity_EncodeDataForWritingToKeyFile(
    JNIEnv* env, jclass, jbyteArray data, jobject err) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    const auto message = ReadByteArray(env, data);
    std::string entry;
    const int code =
        !message ? EINVAL
                 : EncodeDataForWritingToKeyFile(
                       {reinterpret_cast<const char*>(message->data()), message->size()}, &entry);
    return BytesResult(env, err, code, entry);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_security_JNISecurity_DecryptTicketInternal(
    JNIEnv* env, jclass, jbyteArray encryptedTicket, jobject err) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    const auto bytes = ReadByteArray(env, encryptedTicket);
    Ticket ticket;
    const int code = !bytes ? EINVAL : security().DecryptTicket(*bytes, &ticket);
    return MessageResult(env, err, code, ticket);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_security_JNISecurity_RenewTicketAndKeyInternal(
    JNIEnv* env, jclass, jint keyType, jbyteArray jticketAndKey, jlong expiryTime, jobject err) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    const auto bytes = ReadByteArray(env, jticketAndKey);
    TicketAndKey current;
    TicketAndKey renewed;
    int code = 0;
    if (!bytes || !ValidKeyType(keyType) || expiryTime == 0) {
      code = EINVAL;
    } else if (!current.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
      code = EBADMSG;
    } else {
      code = security().RenewTicketAndKey(static_cast<ServerKeyType>(keyType), current,
                                          static_cast<uint64_t>(expiryTime), &renewed);
    }
    return MessageResult(env, err, code, renewed);
  });
}

JNIEXPORT jbyteArray JNICALL
Java_com_tovi_security_JNISecurity_GenerateTicketAndKeyUsingServerKeyInternal(
    JNIEnv* env, jclass, jint keytype, jbyteArray jkey, jstring userName, jint uid, jintArray gids,
    jlong expiryTime, jlong maxRenewableTimeSec, jboolean isExternal, jobject err) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    const auto key = ReadByteArray(env, jkey);
    const TicketTerms terms =
        Terms(env, userName, uid, gids, expiryTime, maxRenewableTimeSec, isExternal);
    TicketAndKey ticketAndKey;
    const int code = !key || !MintableTerms(keytype, terms, gids)
                         ? EINVAL
                         : GenerateTicketAndKeyUsingServerKey(static_cast<ServerKeyType>(keytype),
                                                              KeyView(*key), terms, &ticketAndKey);
    return MessageResult(env, err, code, ticketAndKey);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_security_JNISecurity_GenerateTicketAndKeyInternal(
    JNIEnv* env, jclass, jint keytype, jstring userName, jint uid, jintArray gids, jlong expiryTime,
    jlong maxRenewableTimeSec, jboolean isExternal, jobject err) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    const TicketTerms terms =
        Terms(env, userName, uid, gids, expiryTime, maxRenewableTimeSec, isExternal);
    TicketAndKey ticketAndKey;
    const int code = !MintableTerms(keytype, terms, gids)
                         ? EINVAL
                         : security().GenerateTicketAndKey(static_cast<ServerKeyType>(keytype),
                                                           terms, &ticketAndKey);
    return MessageResult(env, err, code, ticketAndKey);
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_security_JNISecurity_GetKeyInternal(JNIEnv* env, jclass,
                                                                               jint keytype,
                                                                               jobject err) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    Key key;
    const int code = !ValidKeyType(keytype)
                         ? EINVAL
                         : security().GetKey(static_cast<ServerKeyType>(keytype), &key);
    return BytesResult(env, err, code, key.key());
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_security_JNISecurity_Decrypt(JNIEnv* env, jclass,
                                                                        jbyteArray jkey,
                                                                        jbyteArray data,
                                                                        jobject err) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    const auto key = ReadByteArray(env, jkey);
    const auto blob = ReadByteArray(env, data);
    std::vector<uint8_t> plain;
    size_t length = 0;
    int code = EINVAL;
    // An empty blob is the encryption of nothing.
    if (key && blob && blob->empty()) {
      code = key->size() == kKeyBytes ? 0 : EINVAL;
    } else if (key && blob) {
      plain.resize(GetDecryptedSize(blob->size()));
      code = Decrypt(KeyView(*key), *blob, plain, &length);
    }
    return BytesResult(
        env, err, code,
        {reinterpret_cast<const char*>(plain.data()), std::min(length, plain.size())});
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_security_JNISecurity_Encrypt(JNIEnv* env, jclass,
                                                                        jbyteArray jkey,
                                                                        jbyteArray data,
                                                                        jobject err) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    const auto key = ReadByteArray(env, jkey);
    const auto plain = ReadByteArray(env, data);
    std::vector<uint8_t> blob;
    size_t length = 0;
    int code = EINVAL;
    if (key && plain && plain->empty()) {
      code = key->size() == kKeyBytes ? 0 : EINVAL;
    } else if (key && plain && plain->size() <= kMaxPlainBytes) {
      blob.resize(GetEncryptedSize(plain->size()));
      code = Encrypt(KeyView(*key), *plain, blob, &length);
    }
    return BytesResult(env, err, code,
                       {reinterpret_cast<const char*>(blob.data()), std::min(length, blob.size())});
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_security_JNISecurity_GetHash(JNIEnv* env, jclass, jint,
                                                                        jbyteArray data) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    const auto bytes = ReadByteArray(env, data);
    if (!bytes) return nullptr;
    const auto digest = Sha256(*bytes);
    return NewByteArray(env, digest);
  });
}
