/*
 * Checks the two parsers of a fid's text, three numbers with dots between them: GetFidFromName
 * takes a whole path, CreateFidFromStr the bare text. Text writes the parsed message out again, so
 * that one string comparison covers all three fields.
 */
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "fs/jni/jni_common.h"
#include "fs/proto/common.pb.h"

namespace tovi::fs {
namespace {

std::string Text(const FidMsg& fid) {
  return std::to_string(fid.cid()) + "." + std::to_string(fid.cinum()) + "." +
         std::to_string(fid.uniq());
}

TEST(FidTextTest, OnlyTheFidPathFormNamesAFile) {
  const struct {
    const char* name;
    const char* fid;  // null when the name is an ordinary path
  } cases[] = {
      {"/.tovi::fid::7.16.3", "7.16.3"},
      {"/.tovi::fid::7.16.3/more", "7.16.3"},
      {"/.tovi::fid::4294967295.0.1", "4294967295.0.1"},
      {"/.tovi::fid::", nullptr},
      {"/.tovi::fid::1.2", nullptr},
      {"/dir/.tovi::fid::7.16.3", nullptr},
      {".tovi::fid::7.16.3", nullptr},
      {"/.tovi::fid::a.b.c", nullptr},
  };
  for (const auto& c : cases) {
    FidMsg fid;
    // A null fid doubles as the expected refusal, and then the message is not looked at.
    EXPECT_EQ(GetFidFromName(c.name, &fid), c.fid != nullptr) << c.name;
    if (c.fid != nullptr) {
      EXPECT_EQ(Text(fid), c.fid) << c.name;
    }
  }
}

TEST(FidTextTest, AFidTextIsThreeNumbers) {
  FidMsg fid;
  ASSERT_EQ(CreateFidFromStr("7.16.3", &fid), 0);
  EXPECT_EQ(Text(fid), "7.16.3");
  // A leading blank and text after the third number do not matter.
  ASSERT_EQ(CreateFidFromStr(" 8.9.10 and more", &fid), 0);
  EXPECT_EQ(Text(fid), "8.9.10");
  for (const char* bad : {"7.16", "", "x.1.2", "7,16,3"}) {
    FidMsg untouched;
    // The cid set beforehand shows that a refused text leaves it alone.
    untouched.set_cid(1);
    EXPECT_EQ(CreateFidFromStr(bad, &untouched), EINVAL) << bad;
    EXPECT_EQ(untouched.cid(), 1u) << bad;
  }
}

}  // namespace
}  // namespace tovi::fs
