// Column families.

#include <cerrno>

#include "fs/client/identity/credentials.h"
#include "fs/client/strerror.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/table/call_shapes.h"
#include "fs/table/dbclient.h"

namespace tovi::fs {
namespace {

// Creates, modifies, deletes and lists the column families of a table, with one administration
// call per operation. Each method builds a request from the table's fid, what it was told of the
// family and the credentials, sends it through SendAdminCall and returns the error, where 0 is
// success. Nothing is remembered between calls. Two answers are adapted for the caller: the error
// for a family too many, and a listing that holds only plain families.
TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_DBCLIENT_CC);

}  // namespace

int TableClient::CreateColumnFamily(const FidMsg& tFid, std::string_view cfname,
                                    const ColumnFamilyAttr& attr) {
  TRACE(Debug, "-- Enter CreateColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname, tFid);
  ColumnFamilyCreateRequest request;
  *request.mutable_table() = tFid;
  *request.mutable_cfattr() = attr;
  // Has to follow the copy of attr, which would overwrite the name, and precede the copy into the
  // request's own schfamily, so that both places carry cfname. With cfname "a" and the name "b" in
  // attr, both say "a". The length is passed because a string_view need not end in a null
  // character.
  request.mutable_cfattr()->mutable_schfamily()->set_name(cfname.data(), cfname.size());
  *request.mutable_schfamily() = request.cfattr().schfamily();
  AddCredentials(request.mutable_creds());

  ColumnFamilyCreateResponse response;
  int err = SendAdminCall(client_, ColumnFamilyCreateProc, tFid, request, &response);
  // The limit in this trace is the client's own constant, 64, and not a number from the reply. The
  // caller gets EINVAL, so E2BIG never leaves this method.
  if (err == E2BIG) {
    TRACE(Err,
          "ColumnFamilyCreate failed for column family %s, number of column families exceeds the "
          "maximum supported value (%lld) for fid %llu.%llu.%llu",
          cfname, kMaxColumnFamilies, tFid);
    err = EINVAL;
  } else if (err != 0) {
    TRACE(Err,
          "ColumnFamilyCreate failed for column family %s, error %s(%lld) for fid %llu.%llu.%llu",
          cfname, STRERROR(err), err, tFid);
  } else {
    TRACE(Debug, "ColumnFamilyCreate: cfname %s, success", cfname);
  }
  TRACE(Debug, "-- Exit CreateColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname, tFid);
  return err;
}

int TableClient::ModifyColumnFamily(const FidMsg& tFid, std::string_view cfname,
                                    const ColumnFamilyAttr& attr) {
  TRACE(Debug, "-- Enter ModifyColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname, tFid);
  ColumnFamilyModifyRequest request;
  *request.mutable_table() = tFid;
  // Says which family is meant, by its present name. Unlike in CreateColumnFamily, the name inside
  // attr is left as it is: cfname "a" with "b" in attr asks for a to be renamed to b. The family
  // goes out twice, alone and within cfattr, both from the same attr so that they agree.
  request.set_cfname(cfname.data(), cfname.size());
  *request.mutable_schfamily() = attr.schfamily();
  *request.mutable_cfattr() = attr;
  AddCredentials(request.mutable_creds());

  ColumnFamilyModifyResponse response;
  const int err = SendAdminCall(client_, ColumnFamilyModifyProc, tFid, request, &response);
  if (err != 0) {
    TRACE(Err,
          "ColumnFamilyModify failed for column family %s, error %s(%lld) for fid %llu.%llu.%llu",
          cfname, STRERROR(err), err, tFid);
  } else {
    TRACE(Debug, "ColumnFamilyModify: cfname %s, success", cfname);
  }
  TRACE(Debug, "-- Exit ModifyColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname, tFid);
  return err;
}

int TableClient::DeleteColumnFamily(const FidMsg& tFid, std::string_view cfname) {
  TRACE(Debug, "-- Enter DeleteColumnFamily name %s, table %llu.%llu.%llu", cfname, tFid);
  ColumnFamilyDeleteRequest request;
  *request.mutable_table() = tFid;
  // Sent without a look at whether the table has such a family; that is left to the server.
  request.set_cfname(cfname.data(), cfname.size());
  AddCredentials(request.mutable_creds());

  ColumnFamilyDeleteResponse response;
  const int err = SendAdminCall(client_, ColumnFamilyDeleteProc, tFid, request, &response);
  if (err != 0) {
    TRACE(Err, "ColumnFamilyDelete failed for name %s, error %s(%lld) for fid %llu.%llu.%llu",
          cfname, STRERROR(err), err, tFid);
  } else {
    TRACE(Debug, "ColumnFamilyDelete: Column %s, success", cfname);
  }
  return err;
}

int TableClient::ListColumnFamily(const FidMsg& tFid, bool wantAces,
                                  ColumnFamilyScanResponse* response) {
  TRACE(Debug, "-- Enter ListColumnFamily -- table %llu.%llu.%llu", tFid);
  ColumnFamilyScanRequest request;
  *request.mutable_table() = tFid;
  request.set_wantaces(wantAces);
  AddCredentials(request.mutable_creds());

  const int err = SendAdminCall(client_, ColumnFamilyScanProc, tFid, request, response);
  if (err != 0) {
    TRACE(Err, "ColumnFamilyScan failed, error %s(%lld)", STRERROR(err), err);
  } else {
    // Older servers send only the plain list.
    if (response->cfattrlist_size() == 0) {
      // Wraps each plain family in an entry with nothing but its schfamily set, so that callers
      // need to read only cfattrlist. Two families in sflist give two entries in the same order,
      // and two empty lists stay empty. Such entries carry no access rules, even if wantAces asked
      // for them.
      for (const SchemaFamily& family : response->sflist()) {
        *response->add_cfattrlist()->mutable_schfamily() = family;
      }
    }
    TRACE(Debug, "ColumnFamilyScan: success");
  }
  TRACE(Debug, "-- Exit ListColumnFamily -- table %llu.%llu.%llu", tFid);
  return err;
}

}  // namespace tovi::fs
