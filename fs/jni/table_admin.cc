// The natives of ToviClient that read and change a table's attributes, column families, tablets,
// replicas and upstreams, by the table's path.

#include <functional>
#include <string>

#include "fs/common/string_ref.h"
#include "fs/jni/jni_common.h"
#include "fs/jni/table_admin_call.h"
#include "fs/proto/dbreplica.pb.h"
#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbtablet.pb.h"
#include "fs/table/dbclient.h"
#include "fs/table/schema_cache.h"
#include "fs/table/table.h"
#include "java/com_tovi_fs_jni_ToviClient.h"

namespace tovi::fs {
namespace {

// The trace texts of the checks of a native that takes one message.
struct InputTexts {
  // Traced when the Java array yields no bytes. Need hands the text to TRACE as the format itself,
  // with no arguments, so it must hold no % conversions.
  const char* noInput;
  // Handed to Parse, for bytes that are present but do not form a message of the expected type.
  const char* unparsable;
};

// The natives that take one descriptor of a peer: it is checked after the path.
template <typename Desc>
void WithDescriptor(JNIEnv* env, TableAdminCall& admin, jbyteArray jdesc, const InputTexts& texts,
                    const std::function<int(TableClient&, Table&, const Desc&)>& action) {
  const auto bytes = ReadByteArray(env, jdesc);
  // The constructor of admin has already checked the client and the path. If that failed, this
  // Need returns at once and traces nothing, so the log names the first fault alone.
  admin.Need(bytes.has_value(), texts.noInput);
  // Callers must name Desc in the call, since it cannot be deduced from a lambda passed for a
  // std::function parameter.
  Desc desc;
  admin.Parse(bytes, &desc, texts.unparsable);
  // Called after a failed check too: Run then skips the action but still fills the error object,
  // which is how Java learns of the fault. The captures by reference hold because Run calls the
  // action before it returns.
  admin.Run([&](TableClient& tables, Table& table) { return action(tables, table, desc); });
}

// The family natives: the name is checked before the family's attributes.
void ChangeFamily(JNIEnv* env, TableAdminCall& admin, jstring jcfname, jbyteArray jschfamily,
                  const InputTexts& texts, const char* noName,
                  int (TableClient::*change)(const FidMsg&, std::string_view,
                                             const ColumnFamilyAttr&)) {
  // Both inputs are read before either is checked, so the order of the Need calls alone decides
  // what is traced. With the name and the family both missing, noName is traced, the error becomes
  // EINVAL, and the second Need returns without a trace.
  const JavaString name(env, jcfname);
  const auto bytes = ReadByteArray(env, jschfamily);
  admin.Need(name.ok(), noName);
  admin.Need(bytes.has_value(), texts.noInput);
  ColumnFamilyAttr family;
  admin.Parse(bytes, &family, texts.unparsable);
  admin.Run([&](TableClient& tables, Table& table) {
    // Creating and modifying differ only in this member pointer. Its signature has no version to
    // give back, so there is nothing to pass to ThenRefresh. The name is a view into the
    // JavaString above, which outlives the call.
    return (tables.*change)(table.fid(), name.view(), family);
  });
}

}  // namespace
}  // namespace tovi::fs

using namespace tovi::fs;

JNIEXPORT jbyteArray JNICALL Java_com_tovi_fs_jni_ToviClient_gettableattr(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jobject errorValue, jobject userInfo) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    // A missing client or path is kept in admin as its error and not returned from here. The lines
    // that follow still run, and the action is skipped at the end.
    TableAdminCall admin(env, clntPtr, jtpath, errorValue, userInfo,
                         "ListTableAttr failed, could not get path name ");
    // Declared outside the action because two parties use it: the action fills it, and Answer is
    // given the same object to make the result from.
    GetTableSchemaResponse answer;
    return admin.Answer(answer, [&](TableClient& tables, Table& table) {
      // The upstreams are left out here; listtableupstreams is the native that asks for them.
      return tables.GetTableAttr(table.fid(), /*wantUpstreams=*/false, &answer);
    });
  });
}

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_ToviClient_modifytableattr(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jattr, jbyteArray jaces,
    jobject errorValue, jobject userInfo) {
  Barrier([&] {
    // This native takes two messages, so it goes through the checks itself and does not use
    // WithDescriptor.
    TableAdminCall admin(env, clntPtr, jtpath, errorValue, userInfo,
                         "ModifyTableAttr failed, could not get path name ");
    const auto attrBytes = ReadByteArray(env, jattr);
    const auto acesBytes = ReadByteArray(env, jaces);
    // One check covers both arrays: either one missing gives EINVAL and the same text, so the
    // trace does not tell which it was.
    admin.Need(attrBytes && acesBytes, "ModifyTableAttr failed, could not get AttrNameValue");
    TableAttr attr;
    TableAces aces;
    admin.Parse(attrBytes, &attr, "ModifyTableAttr failed, Attr could not be parsed.");
    admin.Parse(acesBytes, &aces, "ModifyTableAttr failed, Aces could not be parsed.");
    admin.Run([&](TableClient& tables, Table& table) {
      // ModifyTableAttr writes a version through vn, and ThenRefresh passes it on to the tablets.
      // If the change returns 0 and sets vn to 7, the refresh is asked for with 7; if it returns
      // EACCES, that is the result and no refresh is made.
      return TableAdminCall::ThenRefresh(tables, table, [&](uint64_t* vn) {
        return tables.ModifyTableAttr(table.fid(), attr, aces, vn);
      });
    });
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_fs_jni_ToviClient_listcolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jboolean wantAces, jobject errorValue,
    jobject userInfo) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    TableAdminCall admin(env, clntPtr, jtpath, errorValue, userInfo,
                         "ListColumnFamily failed, could not get path name ");
    // The flag also decides what the returned bytes are: a serialised ColumnFamilyScanResponse
    // here, or the table's own serialised schema below. The Java side must read them according to
    // the flag it passed.
    if (wantAces) {
      ColumnFamilyScanResponse answer;
      return admin.Answer(answer, [&](TableClient& tables, Table& table) {
        return tables.ListColumnFamily(table.fid(), /*wantAces=*/true, &answer);
      });
    }
    // The schema that the client holds, brought up to date; a table may have none.
    std::string schema;
    // Run is used directly, not Answer, because the result is already serialised and there is no
    // message to hand over.
    if (admin.Run([&](TableClient&, Table& table) {
          // Copied out while the table is open: Run drops its reference to the inode when it
          // returns, so the table must not be used after that.
          schema = table.schema().GetSerializedSchemaBytes();
          return 0;
        }) != 0 ||
        schema.empty()) {
      // Null has two meanings here. After a failure Run has filled the error object; for a table
      // without a schema Run returned 0 and left it unfilled, so Java tells them apart by the
      // error, not by the array.
      return nullptr;
    }
    return NewByteArray(env, {reinterpret_cast<const uint8_t*>(schema.data()), schema.size()});
  });
}

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_ToviClient_createcolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jstring jcfname, jbyteArray jschfamily,
    jobject errorValue, jobject userInfo) {
  Barrier([&] {
    TableAdminCall admin(env, clntPtr, jtpath, errorValue, userInfo,
                         "CreateColumnFamily failed, could not get path name ");
    // The braces build the InputTexts, missing input first and unparsable second. Both are plain
    // strings, so swapping them would compile and trace the wrong text.
    ChangeFamily(env, admin, jcfname, jschfamily,
                 {"CreateColumnFamily failed, could not get SchemaFamily",
                  "CreateColumnFamily failed, schemaFamily could not be parsed."},
                 "CreateColumnFamily failed, could not get column name ",
                 &TableClient::CreateColumnFamily);
  });
}

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_ToviClient_modifycolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jstring jcfname, jbyteArray jschfamily,
    jobject errorValue, jobject userInfo) {
  Barrier([&] {
    TableAdminCall admin(env, clntPtr, jtpath, errorValue, userInfo,
                         "ModifyColumnFamily failed, could not get path name ");
    // The same path as createcolumnfamily, with its own texts and ModifyColumnFamily as the
    // change.
    ChangeFamily(env, admin, jcfname, jschfamily,
                 {"ModifyColumnFamily failed, could not get SchemaFamily",
                  "ModifyColumnFamily failed, schemaFamily could not be parsed."},
                 "ModifyColumnFamily failed, could not get column name ",
                 &TableClient::ModifyColumnFamily);
  });
}

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_ToviClient_deletecolumnfamily(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jstring jcfname, jobject errorValue,
    jobject userInfo) {
  Barrier([&] {
    TableAdminCall admin(env, clntPtr, jtpath, errorValue, userInfo,
                         "DeleteColumnFamily failed, could not get path name ");
    // Only a name is needed, with no attributes to parse, so ChangeFamily does not fit. The name
    // must stay alive until Run returns, as the action takes a view of it.
    const JavaString name(env, jcfname);
    admin.Need(name.ok(), "DeleteColumnFamily failed, could not get column name ");
    admin.Run([&](TableClient& tables, Table& table) {
      return tables.DeleteColumnFamily(table.fid(), name.view());
    });
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_fs_jni_ToviClient_gettablets(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jstkey, jobject errorValue,
    jobject userInfo) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    TableAdminCall admin(env, clntPtr, jtpath, errorValue, userInfo,
                         "GetTablets failed, could not get path name");
    const auto startKey = ReadByteArray(env, jstkey);
    // This check guards the action below, which dereferences startKey without testing it again.
    admin.Need(startKey.has_value(), "GetTablets failed, could not get start key");
    TabletLookupResponse answer;
    return admin.Answer(answer, [&](TableClient& tables, Table& table) {
      // Refers to the bytes held by startKey, which lives in the enclosing scope until the answer
      // has been made.
      const StringRef key(startKey->data(), startKey->size());
      // Takes the open table itself, where the other natives pass its fid. The lookup is given a
      // start key and kTabletsPerPage, so one answer need not cover the whole table.
      const int err = tables.GetTabletsRPC(table, key, kTabletsPerPage, &answer);
      // A lookup can fail in two places: the call itself, or the status inside an answer that did
      // arrive. The call's error goes first, since the status means nothing without an answer.
      // With err 0 and status 2, the action returns 2 and the native fails with it.
      return err != 0 ? err : answer.status();
    });
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_fs_jni_ToviClient_listtablereplicas(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jboolean wantStats, jboolean refreshNow,
    jobject errorValue, jobject userInfo) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    TableAdminCall admin(env, clntPtr, jtpath, errorValue, userInfo,
                         "ListtableReplicas failed, could not get path name ");
    TableReplicaListResponse answer;
    return admin.Answer(answer, [&](TableClient& tables, Table& table) {
      // Both flags are passed on as Java gave them; JNI_TRUE and JNI_FALSE convert to bool here.
      return tables.ListTableReplicas(table.fid(), wantStats, refreshNow, &answer);
    });
  });
}

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_ToviClient_addtablereplica(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jreplicadesc,
    jobject errorValue, jobject userInfo) {
  Barrier([&] {
    TableAdminCall admin(env, clntPtr, jtpath, errorValue, userInfo,
                         "AddTableReplica failed, could not get path name ");
    WithDescriptor<TableReplicaDesc>(
        env, admin, jreplicadesc,
        {"AddTableReplica failed, could not get TableReplicaDesc",
         "AddTableReplica failed, TableReplicaDesc could not be parsed."},
        [](TableClient& tables, Table& table, const TableReplicaDesc& desc) {
          // Adding a replica yields a version, so the tablets are refreshed after it succeeds, as
          // in modifytableattr.
          return TableAdminCall::ThenRefresh(tables, table, [&](uint64_t* vn) {
            return tables.AddTableReplica(table.fid(), desc, vn);
          });
        });
  });
}

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_ToviClient_edittablereplica(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jstring jcname, jstring jrpath,
    jboolean jallowallcfs, jbyteArray jreplicadesc, jobject errorValue, jobject userInfo) {
  Barrier([&] {
    TableAdminCall admin(env, clntPtr, jtpath, errorValue, userInfo,
                         "EditTableReplica failed, could not get path name ");
    const JavaString cluster(env, jcname);
    const JavaString replicaPath(env, jrpath);
    const auto bytes = ReadByteArray(env, jreplicadesc);
    // The descriptor is checked before the names, the reverse of ChangeFamily. With everything
    // missing, the text about TableReplicaDesc is the one traced.
    admin.Need(bytes.has_value(), "EditTableReplica failed, could not get TableReplicaDesc");
    // Both names are required even though a descriptor is given too, and one text serves for
    // either of them.
    admin.Need(cluster.ok() && replicaPath.ok(),
               "EditTableReplica failed, either clustername or replica-path not provided");
    TableReplicaDesc desc;
    admin.Parse(bytes, &desc, "EditTableReplica failed, TableReplicaDesc could not be parsed.");
    admin.Run([&](TableClient& tables, Table& table) {
      return TableAdminCall::ThenRefresh(tables, table, [&](uint64_t* vn) {
        // The two names are passed beside the descriptor, which is why WithDescriptor, whose
        // action is given just the descriptor, is not used.
        return tables.EditTableReplica(table.fid(), cluster.view(), replicaPath.view(),
                                       jallowallcfs != JNI_FALSE, desc, vn);
      });
    });
  });
}

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_ToviClient_removetablereplica(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jreplicadesc,
    jobject errorValue, jobject userInfo) {
  Barrier([&] {
    TableAdminCall admin(env, clntPtr, jtpath, errorValue, userInfo,
                         "RemoveTableReplica failed, could not get path name ");
    WithDescriptor<TableReplicaDesc>(
        env, admin, jreplicadesc,
        {"RemoveTableReplica failed, could not get TableReplicaDesc",
         "RemoveTableReplica failed: TableReplicaDesc could not be parsed."},
        [](TableClient& tables, Table& table, const TableReplicaDesc& desc) {
          // RemoveTableReplica gives back no version, so its error is returned directly, without
          // ThenRefresh.
          return tables.RemoveTableReplica(table.fid(), desc);
        });
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_tovi_fs_jni_ToviClient_listtableupstreams(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jobject errorValue, jobject userInfo) {
  return Barrier<jbyteArray>(nullptr, [&]() -> jbyteArray {
    TableAdminCall admin(env, clntPtr, jtpath, errorValue, userInfo,
                         "ListtableUpstreams failed, could not get path name ");
    // Needs no input but the path, so admin goes straight from its constructor to Answer.
    TableUpstreamListResponse answer;
    return admin.Answer(answer, [&](TableClient& tables, Table& table) {
      return tables.ListTableUpstreams(table.fid(), &answer);
    });
  });
}

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_ToviClient_addtableupstream(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jupstreamdesc,
    jobject errorValue, jobject userInfo) {
  Barrier([&] {
    TableAdminCall admin(env, clntPtr, jtpath, errorValue, userInfo,
                         "AddTableUpstream failed, could not get path name ");
    WithDescriptor<TableUpstreamDesc>(
        env, admin, jupstreamdesc,
        {"AddTableUpstream failed, could not get TableUpstreamDesc",
         "AddTableUpstream failed, TableUpstreamDesc could not be parsed."},
        [](TableClient& tables, Table& table, const TableUpstreamDesc& desc) {
          // Follows the same steps as addtablereplica: the version set by the change is used for
          // the refresh only when the change returned 0.
          return TableAdminCall::ThenRefresh(tables, table, [&](uint64_t* vn) {
            return tables.AddTableUpstream(table.fid(), desc, vn);
          });
        });
  });
}

JNIEXPORT void JNICALL Java_com_tovi_fs_jni_ToviClient_removetableupstream(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jupstreamdesc,
    jobject errorValue, jobject userInfo) {
  Barrier([&] {
    TableAdminCall admin(env, clntPtr, jtpath, errorValue, userInfo,
                         "RemoveTableUpstream failed, could not get path name ");
    WithDescriptor<TableUpstreamDesc>(
        env, admin, jupstreamdesc,
        {"RemoveTableUpstream failed, could not get TableUpstreamDesc",
         "RemoveTableUpstream failed: TableUpstreamDesc could not be parsed."},
        [](TableClient& tables, Table& table, const TableUpstreamDesc& desc) {
          // As with removing a replica, there is no version and so no refresh from here.
          return tables.RemoveTableUpstream(table.fid(), desc);
        });
  });
}
