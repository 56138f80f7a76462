// The natives that give Java the schema of an open table, and translate between the ids and the
// names of its column families.

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "fs/common/trace/trace.h"
#include "fs/jni/handles.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/table_handle.h"
#include "fs/table/table.h"
#include "java/com_tovi_fs_jni_ToviTableTools.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_COMMON_CC);

// For traces: the name of the table that a handle names, if it does.
std::string NameOf(Inode* inode) { return inode != nullptr ? Table::Of(*inode).Name() : ""; }

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

// Null also when Java's copy is as new as the table's.
JNIEXPORT jbyteArray JNICALL Java_com_tovi_fs_jni_ToviTableTools_GetSchema(JNIEnv* env, jclass,
                                                                           jlong, jlong filePtr,
                                                                           jlong version) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    Inode* inode = TableOf(filePtr);
    TRACE(Debug, " -- Enter JNI GetSchema -- table %s", NameOf(inode));
    if (inode == nullptr) return nullptr;
    const std::string bytes =
        Table::Of(*inode).schema().GetSerializedSchemaBytes(static_cast<uint64_t>(version));
    jbyteArray schema = nullptr;
    if (!bytes.empty()) {
      schema = NewByteArray(env, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
      if (schema == nullptr) {
        // Java learns of it from the null alone.
        env->ExceptionClear();
        TRACE(Err, "Failed to allocate jni byte array of size %lld", bytes.size());
        return nullptr;
      }
    }
    TRACE(Debug, " -- Exit JNI GetSchema -- table %s", NameOf(inode));
    return schema;
  });
}

JNIEXPORT jstring JNICALL Java_com_tovi_fs_jni_ToviTableTools_GetColumnFamilyName(
    JNIEnv* env, jclass, jlong, jlong filePtr, jint id, jobject errorValue) {
  return Barrier<jstring>(nullptr, [&]() -> jstring {
    const ErrorValue error(env, errorValue);
    Inode* inode = TableOf(filePtr);
    TRACE(Debug, " -- Enter JNI GetColumnFamilyName -- table %s", NameOf(inode));
    if (inode == nullptr) {
      error.SetError(-EINVAL);
      return nullptr;
    }
    const std::optional<std::string> name = Table::Of(*inode).schema().GetFamilyName(id);
    const int err = name ? 0 : ENOENT;
    if (err != 0) error.SetError(err);
    TRACE(Debug, " -- Exit JNI GetColumnFamilyName -- table %s, error = %lld", NameOf(inode), err);
    return name ? NewJavaString(env, *name) : nullptr;
  });
}

JNIEXPORT jint JNICALL Java_com_tovi_fs_jni_ToviTableTools_GetColumnFamilyId(JNIEnv* env, jclass,
                                                                             jlong, jlong filePtr,
                                                                             jstring jcfname,
                                                                             jobject errorValue) {
  return Barrier<jint>(0, [&]() -> jint {
    const ErrorValue error(env, errorValue);
    // Modified UTF-8, as the names are stored.
    const JavaString name(env, jcfname);
    Inode* inode = TableOf(filePtr);
    if (inode == nullptr) {
      error.SetError(-EINVAL);
      return 0;
    }
    TRACE(Debug, " -- Enter JNI GetColumnFamilyId -- table %s", NameOf(inode));
    int id = 0;
    // A null name is as unknown as any other.
    if (int err = Table::Of(*inode).schema().GetFamilyId(name.c_str(), &id)) error.SetError(err);
    TRACE(Debug, " -- Exit JNI GetColumnFamilyId -- table %s", NameOf(inode));
    return id;
  });
}
