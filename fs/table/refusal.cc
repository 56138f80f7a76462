#include "fs/table/refusal.h"

#include "fs/client/identity/credentials.h"
#include "fs/client/identity/user_names.h"
#include "fs/client/strerror.h"
#include "fs/proto/dbschema.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/table/table.h"

namespace tovi::fs {
namespace {

const char* ActionName(AccessResponse::Action action) {
  switch (action) {
    case AccessResponse::READ:
      return "READ";
    case AccessResponse::WRITE:
      return "WRITE";
    case AccessResponse::APPEND:
      return "APPEND";
  }
  return "";
}

}  // namespace

std::string DescribeRefusal(Table& table, int err, const AccessResponse* access) {
  if (access == nullptr) return STRERROR(err) + "(" + std::to_string(err) + ")";
  SchemaFamily family;
  const std::string familyName =
      table.schema().GetSchemaFamily(access->family(), &family) == 0 ? family.name() : "";
  return "Permission denied(13), action=" + std::string(ActionName(access->action())) +
         ", user=" + GetUserName(ThreadIdentity().uid) + ", family=" + familyName + ":" +
         access->qualifier();
}

}  // namespace tovi::fs
