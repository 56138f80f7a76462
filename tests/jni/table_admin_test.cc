// What the administration natives leave to the writers of the table that they open for one call.
// They run here without a virtual machine: the natives called read strings alone.

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <jni.h>

#include "fs/proto/dbschema.pb.h"
#include "fs/table/dbclient.h"
#include "fs/table/put_router.h"
#include "fs/table/row_info.h"
#include "fs/table/table.h"
#include "java/com_tovi_fs_jni_ToviClient.h"
#include "tests/cluster/tables/table_control.h"
#include "tests/fixture/client_fixture.h"

namespace tovi::fs::test {
namespace {

// Just enough of a JNIEnv for natives whose arguments are strings and null objects: a jstring is
// the address of a C string.
class StringsOnlyEnv {
 public:
  StringsOnlyEnv() {
    functions_.GetStringUTFChars = [](JNIEnv*, jstring string, jboolean*) {
      return reinterpret_cast<const char*>(string);
    };
    functions_.GetStringUTFLength = [](JNIEnv*, jstring string) {
      return static_cast<jsize>(strlen(reinterpret_cast<const char*>(string)));
    };
    functions_.ReleaseStringUTFChars = [](JNIEnv*, jstring, const char*) {};
    env_.functions = &functions_;
  }

  JNIEnv* get() { return &env_; }
  static jstring String(const char* text) {
    return reinterpret_cast<jstring>(const_cast<char*>(text));
  }

 private:
  JNINativeInterface_ functions_ = {};
  JNIEnv env_ = {};
};

class Unreported final : public RowOwner {
 public:
  void Report(Table&, std::span<const std::unique_ptr<RowInfo>>, int) override {}
};

// Fails its buffer before anything is sent, as a row that the encoder refuses does.
class UnencodableRow final : public RowInfo {
 public:
  UnencodableRow(RowOwner& owner, std::string key) : RowInfo(owner, 64), key_(std::move(key)) {
    SetKey(key_);
  }
  int Encode(CompressedRow*, RowPages&) override { return ENOMEM; }

 private:
  const std::string key_;
};

using AdminNatives = ClientFixture;

TEST_F(AdminNatives, ACallOnATableLeavesItsFailedFlushToTheWriters) {
  Start();
  TableControl(cluster()).Make("/t", {.families = {{.name = "f"}, {.name = "g"}}});
  int err = 0;
  InodeRef writer = TableClient::Of(client()).OpenTable("/t", &err);
  ASSERT_EQ(err, 0);
  PutRouter& puts = Table::Of(*writer).puts();
  Unreported owner;
  ASSERT_EQ(puts.PutRow(std::make_unique<UnencodableRow>(owner, "a")), 0);
  puts.FlushRange("a");

  StringsOnlyEnv env;
  Java_com_tovi_fs_jni_ToviClient_deletecolumnfamily(
      env.get(), nullptr, reinterpret_cast<jlong>(&client()), StringsOnlyEnv::String("/t"),
      StringsOnlyEnv::String("g"), nullptr, nullptr);
  ASSERT_EQ(TableControl(cluster()).SchemaOf("/t").cfattrlist_size(), 1);

  EXPECT_EQ(puts.FlushPutBuffers(), ENOMEM);
  EXPECT_EQ(client().Close(std::move(writer)), 0);
}

}  // namespace
}  // namespace tovi::fs::test
