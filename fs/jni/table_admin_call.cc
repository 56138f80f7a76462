/*
 * Carries one native from its Java arguments to an open table and back to a Java error object. The
 * constructors and Need check the inputs, then Run sets the user, opens the table and calls the
 * action. They share err_, whose first non-zero value stops the later steps. Only Run fills the
 * error object here, so it must be reached even after a failed check.
 */
#include "fs/jni/table_admin_call.h"

#include <cerrno>
#include <string>

#include "fs/client/cache/inode_ref.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/handles.h"
#include "fs/jni/user_info.h"
#include "fs/table/dbclient.h"
#include "fs/table/table.h"

namespace tovi::fs {

TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_TOVICLIENT_CC);

TableAdminCall::TableAdminCall(JNIEnv* env, jlong clntPtr, jstring path, jobject errorValue,
                               jobject userInfo, const char* noPath)
    : TableAdminCall(env, clntPtr, path, errorValue, noPath) {
  userInfo_ = userInfo;
}

TableAdminCall::TableAdminCall(JNIEnv* env, jlong clntPtr, jstring path, jobject errorValue,
                               const char* noPath)
    : env_(env), client_(ClientOf(clntPtr)), path_(env, path), error_(env, errorValue) {
  Need(client_ != nullptr && path_.ok(), noPath);
}

bool TableAdminCall::Need(bool given, const char* text) {
  // False even when this input was given, because an earlier failure stands.
  if (err_ != 0) return false;
  if (!given) {
    TRACE(Err, RuntimeFormat{text});
    err_ = EINVAL;
  }
  return given;
}

int TableAdminCall::Run(const Action& action) {
  // Must precede the open, which is then made as that user.
  if (err_ == 0 && userInfo_) err_ = SetThreadUser(env_, client_, *userInfo_);
  std::string trailPath;
  if (err_ == 0) {
    TableClient& tables = TableClient::Of(*client_);
    // Dropped, not closed, at the end: this call put no rows, and closing would take the error of
    // a failed background flush from those who did.
    const InodeRef inode = tables.OpenTable(path_.view(), &err_, &trailPath);
    if (inode) err_ = action(tables, Table::Of(*inode));
  }
  // Java gets the error as Positive returns it, while the caller gets err_ with its own sign.
  if (err_ != 0) error_.Fill(Positive(err_), trailPath);
  return err_;
}

int TableAdminCall::ThenRefresh(TableClient& tables, Table& table,
                                const std::function<int(uint64_t* vn)>& change) {
  uint64_t vn = 0;
  const int err = change(&vn);
  if (err == 0) tables.RefreshSchemaOnAllTablets(table, vn);
  return err;
}

}  // namespace tovi::fs
