// The natives of ToviClient that open and create tables by path, and look a key up in one.

#include <string>
#include <vector>

#include "fs/client/cache/inode.h"
#include "fs/client/client.h"
#include "fs/client/file_attr.h"
#include "fs/client/location/cidcache.h"
#include "fs/client/location/container_hosts.h"
#include "fs/client/path.h"
#include "fs/common/string_ref.h"
#include "fs/common/trace/trace.h"
#include "fs/jni/handles.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/table_admin_call.h"
#include "fs/jni/user_info.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/dbschema.pb.h"
#include "fs/proto/kvstore.pb.h"
#include "fs/table/dbclient.h"
#include "fs/table/table.h"
#include "java/com_tovi_fs_jni_ToviClient.h"

namespace tovi::fs {
namespace {

// Turns paths handed over by Java into open tables, new tables and key lookups. Open and create
// first check the path and the client handle, then set the caller's user on the thread, and only
// then go to the table client, whose calls run on that same thread. Create carries one err through
// its steps, so that the first failure decides what Java is told and the request is sent only if
// nothing failed. Lookup leaves its checks to TableAdminCall and supplies just the key and the
// call itself.
TRACE_SOURCE(JniCommon, FS_CLIENT_FILECLIENT_CC_JNI_TOVICLIENT_CC);

// The bytes of each split key, in order. Nothing if one of them is null or cannot be read.
std::optional<std::vector<std::string>> ReadSplitKeys(JNIEnv* env, jobjectArray array) {
  // Sized up front so that element i of the array lands in keys[i]. An empty array gives an empty
  // vector, which the caller can tell apart from no value.
  std::vector<std::string> keys(static_cast<size_t>(env->GetArrayLength(array)));
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto bytes = ReadByteArrayElement(env, array, static_cast<jsize>(i));
    if (!bytes) {
      TRACE(Err, "CreateTable failed, split key %lld could not be read", i);
      return std::nullopt;
    }
    keys[i].assign(bytes->begin(), bytes->end());
  }
  return keys;
}

// Where the table's name goes: the directory before the path's last slash.
int FindTableParent(TableClient& tables, std::string_view path, FidMsg* parent) {
  // A bare name such as t1 is refused here, before the client is asked for a parent that the path
  // does not name.
  if (!SplitPath(path).hasSlash) {
    TRACE(Err, "CreateTable failed, Cannot set name for the table %s", path);
    return EINVAL;
  }
  TovClntFileAttr parentAttr;
  if (int err = tables.GetParentFid(path, parent, &parentAttr)) {
    TRACE(Err, "CreateTable failed to get Parent fid for path %s", path);
    return err;
  }
  if (parentAttr.fileType != FTDirectory) {
    TRACE(Err, "CreateTable failed invalid parent path not a directory %s", path);
    return EINVAL;
  }
  // A slash alone is not enough, since the name may still be empty. This is tested last, so a path
  // whose parent is missing or is not a directory reports that instead.
  if (SplitPath(path).name.empty()) {
    TRACE(Err, "CreateTable failed, Cannot set name for the table %s", path);
    return EINVAL;
  }
  return 0;
}

// "host:port" of the master of the new table's container, or null if that is not known.
jstring ServerOf(JNIEnv* env, TovClient& client, const FidMsg& table) {
  ContainerHosts hosts;
  // The table exists by now, so a failure here is traced but does not become an error of the call:
  // Java just gets null. A lookup that succeeds without a host name for the master counts as a
  // failure too.
  if (client.cidCache().GetHostsPortsForCid(table.cid(), &hosts) != 0 ||
      hosts.master.hostname.empty()) {
    TRACE(Err, "CreateTable, Could not get server info for cid %lld", table.cid());
    return nullptr;
  }
  return NewJavaString(env, HostPortText(hosts.master));
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jlong JNICALL Java_com_tovi_fs_jni_ToviClient_opentable(JNIEnv* env, jobject,
                                                                  jlong clntPtr, jstring jpath,
                                                                  jobject errorValue,
                                                                  jobject userInfo) {
  return Barrier<jlong>(0, [&]() -> jlong {
    // Made before the path is read, so that an unreadable path can be reported through it.
    const ErrorValue error(env, errorValue);
    const JavaString path(env, jpath);
    if (!path.ok() || clntPtr == 0) {
      TRACE(Err, "OpenTable failed, could not get path name ");
      error.Fill(EINVAL);
      return 0;
    }
    TRACE(Debug, " -- Enter JNI OpenTable -- %s", path.view());
    TovClient& client = *ClientOf(clntPtr);
    InodeRef inode;
    std::string trailPath;
    int err = SetThreadUser(env, &client, userInfo);
    // Skipped if the user could not be set, so the table is not opened under another user. In that
    // case inode and trailPath stay empty.
    if (err == 0) inode = TableClient::Of(client).OpenTable(path.view(), &err, &trailPath);
    if (err != 0) error.Fill(Positive(err), trailPath);
    TRACE(Debug, "-- Exit JNI OpenTable -- %s, inode %p, err %lld", path.view(), inode.get(), err);
    // release gives up this scope's hold on the inode, which would otherwise end on return. From
    // here on the number that Java keeps stands for it.
    return reinterpret_cast<jlong>(inode.release());
  });
}

JNIEXPORT jstring JNICALL Java_com_tovi_fs_jni_ToviClient_createtable(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jstring juser, jbyteArray jattr,
    jbyteArray jaces, jint mode, jobjectArray jsplitKeys, jboolean needServerInfo,
    jobject errorValue, jobject userInfo) {
  return Barrier<jstring>(nullptr, [&]() -> jstring {
    const ErrorValue error(env, errorValue);
    const JavaString path(env, jpath);
    if (!path.ok() || clntPtr == 0) {
      TRACE(Err, "CreateTable failed, could not get path name ");
      error.Fill(EINVAL);
      return nullptr;
    }
    TRACE(Debug, " -- Enter JNI CreateTable -- %s", path.view());
    TovClient& client = *ClientOf(clntPtr);
    TableClient& tables = TableClient::Of(client);
    // Both arrays are read here but parsed only after the user and the parent are settled. If the
    // path and the attributes are both bad, Java is told of the path.
    const auto attrBytes = ReadByteArray(env, jattr);
    const auto acesBytes = ReadByteArray(env, jaces);
    // An empty array still asks for a table made in pieces.
    std::optional<std::vector<std::string>> splitKeys;
    int err = 0;
    if (jsplitKeys != nullptr) {
      splitKeys = ReadSplitKeys(env, jsplitKeys);
      // A failed read leaves splitKeys without a value, just as a null array does. Only err keeps
      // the call from going on to make an unsplit table.
      if (!splitKeys) err = EINVAL;
    }
    // Must come before FindTableParent, so that the parent is looked up as the caller's user and
    // not only the table made so.
    if (err == 0) err = SetThreadUser(env, &client, userInfo);
    FidMsg parent;
    if (err == 0) err = FindTableParent(tables, path.view(), &parent);

    const JavaString user(env, juser);
    // A null user name is let through at this point. Only a string that was given but cannot be
    // read is an error.
    if (err == 0 && juser != nullptr && !user.ok()) {
      TRACE(Err, "CreateTable failed, could not get user name");
      err = EINVAL;
    }
    TableAttr attr;
    TableAces aces;
    if (err == 0 && !ParseWhole(attrBytes, &attr)) {
      TRACE(Err, "CreateTable failed, TableAttr could not be parsed.");
      err = EINVAL;
    }
    if (err == 0 && !ParseWhole(acesBytes, &aces)) {
      TRACE(Err, "CreateTable failed, TableAces could not be parsed.");
      err = EINVAL;
    }

    FidMsg created;
    if (err == 0) {
      // The table client refuses a user unknown here before it asks for the table, which would
      // otherwise be made as root.
      const NewTable table{.name = SplitPath(path.view()).name,
                           .parent = parent,
                           .user = user.c_str(),
                           .mode = mode,
                           .attr = attr,
                           .aces = aces};
      if (splitKeys) {
        const std::vector<StringRef> keys(splitKeys->begin(), splitKeys->end());
        err = tables.CreatePreSplitTableRPC(table, keys, &created);
      } else {
        err = tables.CreateTableRPC(table, &created);
      }
    }

    jstring server = nullptr;
    // A null result does not by itself mean failure: it is also returned when no server was asked
    // for, or when the table was made but its server is not known. Java has to look at the error
    // object to tell these apart.
    if (err != 0) {
      error.Fill(Positive(err));
    } else if (needServerInfo) {
      server = ServerOf(env, client, created);
    }
    TRACE(Debug, "-- Exit JNI CreateTable -- %s, err %lld", path.view(), err);
    return server;
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_fs_jni_ToviClient_lookupkv(JNIEnv* env, jobject,
                                                                      jlong clntPtr, jstring jpath,
                                                                      jbyteArray jkey,
                                                                      jobject errorValue) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    TableAdminCall admin(env, clntPtr, jpath, errorValue,
                         "LookupKV failed, could not get path name ");
    const auto keyBytes = ReadByteArray(env, jkey);
    admin.Need(keyBytes.has_value(), "LookupKV failed, could not get key ");
    KvStoreKey key;
    if (admin.Parse(keyBytes, &key, "LookupKV failed, KvStoreKey could not be parsed.")) {
      TRACE(Debug, " --- Enter JNI LookupKV -- %s", admin.path().view());
    }
    KvstoreLookupResponse answer;
    return admin.Answer(answer, [&](TableClient&, Table& table) {
      const int err = table.inode().client().LookupKV(table.fid(), key, &answer);
      // The call can fail in two ways, and its own error comes first. If LookupKV returns 0 and
      // the answer carries status 2, the result is 2.
      return err != 0 ? err : answer.status();
    });
  });
}
