// How the natives that administer a table by its path run, so that each says only what is its own:
//
//   TableAdminCall admin(env, clntPtr, jtpath, errorValue, userInfo,
//                        "AddTableReplica failed, could not get path name ");
//   const auto bytes = ReadByteArray(env, jreplicadesc);
//   admin.Need(bytes.has_value(), "AddTableReplica failed, could not get TableReplicaDesc");
//   TableReplicaDesc desc;
//   admin.Parse(bytes, &desc, "AddTableReplica failed, TableReplicaDesc could not be parsed.");
//   admin.Run([&](TableClient& tables, Table& table) { ... });
//
// The inputs are checked first, the client handle and the path before the others, and a missing or
// unparsable one is EINVAL before anything is asked of a server. Then the call acts for the
// caller's user on the table, opened for it alone, and a failure lands in the error object as a
// positive number. The error object is not written on success.
//
// Lives on the native's stack, on its thread.

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <jni.h>

#include "fs/jni/jni_common.h"

namespace tovi::fs {

class Table;
class TableClient;
class TovClient;

// Whether `bytes` are given and are, all of them, one `message`. An empty array is an empty
// message.
template <typename Message>
bool ParseWhole(const std::optional<std::vector<uint8_t>>& bytes, Message* message) {
  return bytes && message->ParseFromArray(bytes->data(), static_cast<int>(bytes->size()));
}

class TableAdminCall {
 public:
  // What the call does on the open table: returns 0 or an error, of either sign.
  using Action = std::function<int(TableClient& tables, Table& table)>;

  // For a native that acts for `userInfo`, or for the process's own user when that is null.
  // `noPath` is the trace of a missing client handle or path.
  TableAdminCall(JNIEnv* env, jlong clntPtr, jstring path, jobject errorValue, jobject userInfo,
                 const char* noPath);
  // For one that acts for whoever the calling thread acts for already.
  TableAdminCall(JNIEnv* env, jlong clntPtr, jstring path, jobject errorValue, const char* noPath);
  TableAdminCall(const TableAdminCall&) = delete;
  TableAdminCall& operator=(const TableAdminCall&) = delete;

  const JavaString& path() const { return path_; }

  // Ends the call with EINVAL, after an Err trace of `text`, a literal, unless `given`. Only the
  // first check that fails is traced. Returns whether all checks so far hold.
  bool Need(bool given, const char* text);
  // ParseWhole, if the checks so far hold.
  template <typename Message>
  bool Parse(const std::optional<std::vector<uint8_t>>& bytes, Message* message, const char* text) {
    return err_ == 0 && Need(ParseWhole(bytes, message), text);
  }

  // Makes the call unless a check failed, and reports its failure. Returns 0 or the error.
  int Run(const Action& action);
  // The same, and on success a Java array of `answer`, which `action` fills; else null.
  template <typename Message>
  jbyteArray Answer(const Message& answer, const Action& action) {
    return Run(action) == 0 ? NewMessageArray(env_, answer) : nullptr;
  }

  // For a change that gives the table's schema a new version: `change` stores it in `vn`, and on
  // success every tablet is told of it.
  static int ThenRefresh(TableClient& tables, Table& table,
                         const std::function<int(uint64_t* vn)>& change);

 private:
  JNIEnv* env_;
  TovClient* client_;
  const JavaString path_;
  const ErrorValue error_;
  // None when the thread's identity is left as it is.
  std::optional<jobject> userInfo_;
  int err_ = 0;
};

}  // namespace tovi::fs
