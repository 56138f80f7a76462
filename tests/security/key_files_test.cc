/*
 * Checks how ticket and key files are encoded, parsed, screened by owner and mode, and loaded into
 * the Security instance of the process. Encode turns a message into the text of one entry;
 * TicketEntry and KeyEntry put a serialized ticket or key in it. The tests write lines of such
 * entries into a temporary directory, load them through the instance or ReadTicketFile, and look
 * at the error codes, the lists held and the messages on stderr. The fixture sets up the
 * environment but does not empty the instance, and several tests count on one that holds no
 * tickets yet.
 */
#include "fs/security/key_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/proto/security.pb.h"
#include "fs/security/security.h"
#include "fs/security/security_log.h"
#include "tests/support/temp_dir.h"

namespace tovi::fs::test {
namespace {

using testing::ElementsAre;
using testing::EndsWith;

std::string Encode(std::string_view message) {
  std::string entry;
  EXPECT_EQ(EncodeDataForWritingToKeyFile(message, &entry), 0);
  return entry;
}

// The user id tells the tickets of a test apart.
std::string TicketEntry(uint32_t uid, const std::string& descriptor = "\x02\x08\x01") {
  // The descriptor is a length byte, here 2, and that many bytes. Its last byte picks the list: 1
  // and 2 lead to that of ServerKey, 3 to that of ClusterKey.
  TicketAndKey ticket;
  ticket.set_encryptedticket(descriptor);
  ticket.mutable_usercreds()->set_uid(uid);
  return Encode(ticket.SerializeAsString());
}

std::string KeyEntry(const std::string& bytes) {
  Key key;
  key.set_key(bytes);
  return Encode(key.SerializeAsString());
}

class KeyFiles : public testing::Test {
 protected:
  KeyFiles() {
    // Entries are then sealed under the default file key, until a test sets its own.
    unsetenv("TOVI_FILE_KEY");
    // No file of this name exists until a test writes one, so a lookup does not come upon the
    // ticket file of whoever runs the tests.
    setenv("TOVI_TICKETFILE_LOCATION", (dir_.Path() / "user").c_str(), 1);
  }

  // Writes over the same file "t" on each call, so messages and TicketSource name that path.
  int Load(const std::string& text) { return security_.SetTicketAndKeyFile(dir_.Write("t", text)); }

  // "cluster=uid" for each ticket, by position.
  std::vector<std::string> Held(ServerKeyType keyType = ServerKey) {
    std::vector<std::string> held;
    std::string name;
    TicketAndKey ticket;
    // The count so far is the next position, and the first error ends the walk. While no ticket is
    // held, this call can itself load the user ticket file.
    while (security_.GetTicketAndKeyEntry(keyType, held.size(), &name, &ticket) == 0) {
      held.push_back(name + "=" + std::to_string(ticket.usercreds().uid()));
    }
    return held;
  }

  Security& security_ = Security::GetSecurityInstance();
  TempDir dir_;
};

TEST_F(KeyFiles, EntriesHaveThePredictedLengthsAndAreAuthenticated) {
  // Base64 works in groups of three bytes, so the neighbours 10, 11 and 12 cover each possible
  // padding.
  for (const size_t length : {0, 1, 10, 11, 12, 500}) {
    const std::string message(length, 'm');
    const std::string entry = Encode(message);
    EXPECT_EQ(entry.size(), GetEncodedLengthForKeyFileData(length));
    EXPECT_EQ(GetDecodedLengthForKeyFileData(entry), length);
    // Must be replaced even when the message is empty.
    std::string decoded = "stale";
    EXPECT_EQ(DecodeDataFromKeyFile(entry, &decoded), 0);
    EXPECT_EQ(decoded, message);
  }

  std::string changed = Encode("secret");
  // Both letters are base64 digits, so the text still decodes and it is the authentication that
  // has to notice the change.
  changed[30] = changed[30] == 'A' ? 'B' : 'A';
  for (const std::string& entry : {changed, std::string("QUJD"), std::string("==")}) {
    std::string decoded;
    EXPECT_EQ(DecodeDataFromKeyFile(entry, &decoded), EINVAL) << entry;
    // "QUJD" stands for three bytes, fewer than an entry needs besides its message. A length that
    // wrapped below zero would come out huge and fail here.
    EXPECT_LT(GetDecodedLengthForKeyFileData(entry), entry.size());
  }
}

TEST_F(KeyFiles, TheFileKeyIsASettingWhoseDefaultNeverChanges) {
  // An entry written down once and sealed under the default key. If that default changed, files
  // that exist already could no longer be read.
  const std::string stored = "oKGio6SlpqeoqaqrrK2ur0cUnvB8e+lk/FtzTxCxa6V5QOSF9HfWawk5Kg==";
  std::string text;
  ASSERT_EQ(DecodeDataFromKeyFile(stored, &text), 0);
  EXPECT_EQ(text, "stored long");

  setenv("TOVI_FILE_KEY", std::string(64, 'a').c_str(), 1);
  EXPECT_EQ(DecodeDataFromKeyFile(stored, &text), EINVAL);
  const std::string entry = Encode("own key");
  // The digits are hexadecimal and their case does not matter: 64 times 'A' is the same key as 64
  // times 'a'.
  setenv("TOVI_FILE_KEY", std::string(64, 'A').c_str(), 1);
  EXPECT_EQ(DecodeDataFromKeyFile(entry, &text), 0);

  // One digit too few, one too many, a letter past f, and a sign that a lenient number parser
  // would take. A setting that is empty is an error too and does not fall back to the default.
  for (const std::string& bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(63, 'a') + "g", "-" + std::string(63, 'a')}) {
    setenv("TOVI_FILE_KEY", bad.c_str(), 1);
    EXPECT_EQ(EncodeDataForWritingToKeyFile("x", &text), EINVAL) << bad;
    EXPECT_EQ(DecodeDataFromKeyFile(stored, &text), EINVAL) << bad;
  }
}

TEST_F(KeyFiles, ATicketFileFillsTheListsOfItsKeyTypes) {
  // The length 5 is given because the text starts with a NUL, which would end a plain literal.
  // Such a line is skipped like a comment, words after the entry are ignored, tabs and "\r\n" are
  // accepted, and the last line needs no newline.
  ASSERT_EQ(Load("# comment\n  \t# indented\n" + std::string("\0nul\n", 5) +  //
                 "a " + TicketEntry(1) + " ignored\n" +                       //
                 "\tb\t " + TicketEntry(2, "\x02\x08\x02") + "\r\n" +         //
                 "a " + TicketEntry(3) + "\n" +                               //
                 "a " + TicketEntry(4, "\x02\x08\x03") + "\n" +               //
                 "A " + TicketEntry(5)),
            0);
  // A new cluster goes to the front of its list, while a known one has its ticket replaced in
  // place. The steps are a=1, then b=2 a=1, then b=2 a=3, and last A=5 in front. Names differ by
  // case.
  EXPECT_THAT(Held(), ElementsAre("A=5", "b=2", "a=3"));
  EXPECT_THAT(Held(ClusterKey), ElementsAre("a=4"));
  EXPECT_THAT(Held(TovfsUtilKey), ElementsAre());

  TicketAndKey ticket;
  EXPECT_EQ(security_.GetTicketAndKeyForCluster(ServerKey, "a", &ticket), 0);
  EXPECT_EQ(ticket.usercreds().uid(), 3u);
  EXPECT_EQ(security_.GetTicketAndKeyForCluster(ServerKey, "", &ticket), ENOENT);
  EXPECT_EQ(security_.GetTicketAndKeyForCluster(ServerKeyTypeMax, "a", &ticket), EINVAL);
  EXPECT_EQ(security_.SetTicketAndKey(ServerKeyTypeMax, "a", ticket), EINVAL);
}

TEST_F(KeyFiles, AddingNewEntriesKeepsThoseHeld) {
  ASSERT_EQ(Load("a " + TicketEntry(1)), 0);
  const std::string more =
      "a " + TicketEntry(2) + "\nb " + TicketEntry(3) + "\nb " + TicketEntry(4);
  // Unlike SetTicketAndKeyFile, this skips a cluster that already has a ticket: a stays 1, and b=3
  // counts as held by the time b=4 is read.
  ASSERT_EQ(security_.AddNewToviServerTicketEntries(dir_.Write("more", more)), 0);
  EXPECT_THAT(Held(), ElementsAre("b=3", "a=1"));
}

TEST_F(KeyFiles, TheFirstBadLineEndsTheLoad) {
  // A line without both a name and an entry gives EINVAL, and an entry that cannot be used gives
  // EBADF. Among the latter are one that decodes to no valid message, an empty descriptor, a
  // length byte of 9 with two bytes behind it, key types 4 and 127, and a descriptor that is far
  // too long.
  const std::pair<std::string, int> cases[] = {
      {"", EINVAL},
      {" \t ", EINVAL},
      {"bad", EINVAL},
      {"bad garbage", EBADF},
      {"bad " + Encode("\xff\xff"), EBADF},
      {"bad " + TicketEntry(1, ""), EBADF},
      {"bad " + TicketEntry(1, "\x09\x08\x01"), EBADF},
      {"bad " + TicketEntry(1, "\x02\x08\x04"), EBADF},
      {"bad " + TicketEntry(1, "\x02\x08\x7f"), EBADF},
      {"bad " + TicketEntry(1, "\x02\x08\x01" + std::string(50000, 'x')), EBADF},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line.substr(0, 40));
    EXPECT_EQ(Load("before " + TicketEntry(1) + "\n" + line + "\nafter " + TicketEntry(2)),
              expected);
    // The line before the bad one stays loaded and the one after it is not reached. Each round
    // replaces the same ticket in place, so nothing piles up from case to case.
    EXPECT_THAT(Held(), ElementsAre("before=1"));
    EXPECT_THAT(Held(DudaKey), ElementsAre());
  }
  EXPECT_EQ(security_.SetTicketAndKeyFile(dir_.Path() / "missing"), ENOENT);
  EXPECT_EQ(security_.SetTicketAndKeyFile(dir_.Path()), EISDIR);
}

TEST_F(KeyFiles, AnErrorNamesTheLineButDoesNotShowIt) {
  // The second line has an entry but no cluster name, so a message that quoted the line would give
  // the ticket away.
  const std::string text = "# tickets\n" + TicketEntry(1) + "\n";
  testing::internal::CaptureStderr();
  EXPECT_EQ(Load(text), EINVAL);
  // At this level the second load fails silently, so two failures leave one message.
  security_logLevel = -1;
  EXPECT_EQ(Load(text), EINVAL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "TicketAndKey file " + (dir_.Path() / "t").string() + " parsing failed line 2\n");
}

TEST_F(KeyFiles, TheUserTicketFileIsTriedUntilItLoadsOnce) {
  TicketAndKey ticket;
  EXPECT_EQ(security_.GetTicketAndKeyForCluster(ServerKey, "a", &ticket), ENOENT);
  EXPECT_EQ(security_.TicketSource(), dir_.Path() / "user");
  const std::string user = dir_.Write("user", "a " + TicketEntry(1) + "\nbroken\n");
  // Sets the mode whatever the umask was, so that the broken line is all that is wrong with the
  // file.
  ASSERT_EQ(chmod(user.c_str(), 0600), 0);
  // The good first line is not kept either. A user ticket file counts as a whole, where
  // SetTicketAndKeyFile keeps what it read before the error.
  EXPECT_EQ(security_.GetTicketAndKeyForCluster(ServerKey, "a", &ticket), ENOENT);
  EXPECT_EQ(errno, ENOENT);

  // The file that the setting names is refused while others may write it, and only that.
  dir_.Write("user", "a " + TicketEntry(2));
  ASSERT_EQ(chmod(user.c_str(), 0666), 0);
  EXPECT_EQ(security_.GetTicketAndKeyForCluster(ServerKey, "a", &ticket), ENOENT);
  ASSERT_EQ(chmod(user.c_str(), 0644), 0);
  EXPECT_THAT(Held(), ElementsAre("a=2"));
  dir_.Write("user", "a " + TicketEntry(3));
  // Once loaded, the file is not read again, so the change to uid 3 goes unseen.
  EXPECT_THAT(Held(), ElementsAre("a=2"));
  // Where a missing ticket was looked for, though the setting has changed since.
  setenv("TOVI_TICKETFILE_LOCATION", "/elsewhere", 1);
  EXPECT_EQ(security_.TicketSource(), user);
  // A file loaded by request takes over as the source that is named.
  EXPECT_EQ(Load("b " + TicketEntry(4)), 0);
  EXPECT_EQ(security_.TicketSource(), dir_.Path() / "t");
}

// A file key that cannot be used is told as such, not as a missing ticket, and the file is tried
// again once the key is mended.
TEST_F(KeyFiles, AFileKeyThatIsNoKeyIsNoMissingTicket) {
  const std::string user = dir_.Write("user", "a " + TicketEntry(1));
  ASSERT_EQ(chmod(user.c_str(), 0600), 0);
  TicketAndKey ticket;
  setenv("TOVI_FILE_KEY", std::string(63, 'a').c_str(), 1);
  EXPECT_EQ(security_.GetTicketAndKeyForCluster(ServerKey, "a", &ticket), EINVAL);
  EXPECT_EQ(errno, EINVAL);

  // The entry was sealed under the default key before the setting was spoiled, so the same file
  // can now be read.
  unsetenv("TOVI_FILE_KEY");
  EXPECT_EQ(security_.GetTicketAndKeyForCluster(ServerKey, "a", &ticket), 0);
  EXPECT_EQ(ticket.usercreds().uid(), 1u);
}

TEST_F(KeyFiles, ATicketThatWasSetKeepsTheUserTicketFileOut) {
  dir_.Write("user", "a " + TicketEntry(1));
  ASSERT_EQ(security_.SetTicketAndKey(ServerKey, "b", TicketAndKey()), 0);
  // The ticket was set without credentials, so its uid reads as 0. The user's ticket for "a" must
  // not appear beside it.
  EXPECT_THAT(Held(), ElementsAre("b=0"));
  EXPECT_EQ(security_.TicketSource(), "the tickets that the program set");
}

TEST_F(KeyFiles, LocationsFollowTheEnvironment) {
  unsetenv("TOVI_TICKETFILE_LOCATION");
  unsetenv("TOVI_HOME");
  EXPECT_EQ(security_.GetUserTicketAndKeyFileLocation(),
            "/tmp/toviticket_" + std::to_string(geteuid()));
  EXPECT_EQ(GetServerTicketFileLocation(), "/opt/tovi/conf/toviserverticket");
  // A home this long shows whether the path is cut short on the way.
  setenv("TOVI_HOME", std::string(300, 'h').c_str(), 1);
  EXPECT_THAT(GetServerTicketFileLocation(), EndsWith("h/conf/toviserverticket"));
}

TEST_F(KeyFiles, AFileThatOthersMayWriteIsNotBelieved) {
  const std::string path = dir_.Write("t", "a " + TicketEntry(1));
  // Also checks that the callback ran once for a file that passed and not at all for one that was
  // refused.
  const auto read = [&](FileTrust trust) {
    int tickets = 0;
    const int err = ReadTicketFile(path, trust, [&](auto&&...) { ++tickets; });
    EXPECT_EQ(tickets, err == 0 ? 1 : 0);
    return err;
  };
  // What counts is the write bits of group and others. 0644 may be read by everyone and passes,
  // while 0620 and 0602 fail for one bit each.
  const std::pair<mode_t, int> cases[] = {
      {0600, 0}, {0644, 0}, {0400, 0}, {0620, EACCES}, {0602, EACCES}, {0666, EACCES},
  };
  for (const auto& [mode, expected] : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << std::oct << mode);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(read(FileTrust::NotWritableByOthers), expected);
    EXPECT_EQ(read(FileTrust::OwnedByEffectiveUserOrRoot), expected);
    EXPECT_EQ(read(FileTrust::Any), 0);
  }

  // The file that the setting names may belong to anyone, so long as only that one may write it.
  if (geteuid() == 0) {
    constexpr uid_t kStranger = 4242;
    ASSERT_EQ(chown(path.c_str(), kStranger, 0), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    // This level of trust does not look at the owner; the next one does, as the test below shows.
    EXPECT_EQ(read(FileTrust::NotWritableByOthers), 0);
    ASSERT_EQ(chmod(path.c_str(), 0664), 0);
    EXPECT_EQ(read(FileTrust::NotWritableByOthers), EACCES);
  }
}

TEST_F(KeyFiles, APlantedFileIsNotBelieved) {
  int tickets = 0;
  const auto read = [&](const std::string& path) {
    return ReadTicketFile(path, FileTrust::OwnedByEffectiveUserOrRoot,
                          [&](auto&&...) { ++tickets; });
  };
  const std::string own = dir_.Write("own", "a " + TicketEntry(1));
  ASSERT_EQ(chmod(own.c_str(), 0600), 0);
  EXPECT_EQ(read(own), 0);

  const std::string pipe = dir_.Path() / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The pipe has no writer, so a plain blocking open for reading would hang here instead of giving
  // EACCES.
  EXPECT_EQ(read(pipe), EACCES);

  // Only root can give a file away.
  if (geteuid() == 0) {
    constexpr uid_t kStranger = 4242;
    const std::string link = dir_.Path() / "link";
    std::filesystem::create_symlink(own, link);
    // lchown changes the link and not the file behind it, which still belongs to the effective
    // user. The owner of the link has to pass as well.
    ASSERT_EQ(lchown(link.c_str(), kStranger, 0), 0);
    EXPECT_EQ(read(link), EACCES);
    ASSERT_EQ(chown(own.c_str(), kStranger, 0), 0);
    EXPECT_EQ(read(own), EACCES);
  }
  // The one ticket comes from the first read; no refused file handed out any.
  EXPECT_EQ(tickets, 1);
}

// At the default level, with nothing else printed: the caller is told only that it has no ticket.
TEST_F(KeyFiles, ARefusedFileIsToldAtTheDefaultLevelWithItsReason) {
  security_logLevel = 0;
  const auto told = [](const std::function<int()>& read) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(read(), EACCES);
    return testing::internal::GetCapturedStderr();
  };
  const auto read = [](const std::string& path, FileTrust trust) {
    // Returns the call instead of making it, so that told can start capturing first. The copies in
    // the lambda are needed because it runs after this function has returned.
    return [=] { return ReadTicketFile(path, trust, [](auto&&...) {}); };
  };
  const std::string path = dir_.Write("t", "a " + TicketEntry(1));
  const std::string prefix = "TicketAndKey file " + path + " refused: ";
  ASSERT_EQ(chmod(path.c_str(), 0664), 0);
  EXPECT_EQ(told(read(path, FileTrust::NotWritableByOthers)),
            prefix + "mode 0664 lets its group or others write it\n");
  // The same refusal again is not told again, until another is, or a file passes.
  EXPECT_EQ(told(read(path, FileTrust::OwnedByEffectiveUserOrRoot)), "");
  ASSERT_EQ(chmod(path.c_str(), 0602), 0);
  EXPECT_EQ(told(read(path, FileTrust::OwnedByEffectiveUserOrRoot)),
            prefix + "mode 0602 lets its group or others write it\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // A file that passes clears what was last told, so the 0602 message below appears a second time.
  EXPECT_EQ(read(path, FileTrust::NotWritableByOthers)(), 0);
  ASSERT_EQ(chmod(path.c_str(), 0602), 0);
  EXPECT_EQ(told(read(path, FileTrust::NotWritableByOthers)),
            prefix + "mode 0602 lets its group or others write it\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);

  const std::string pipe = dir_.Path() / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(told(read(pipe, FileTrust::OwnedByEffectiveUserOrRoot)),
            "TicketAndKey file " + pipe + " refused: not a regular file\n");

  // The lookups that load the user ticket file say no more than ENOENT, but the reason shows,
  // once.
  const std::string user = dir_.Write("user", "a " + TicketEntry(2));
  ASSERT_EQ(chmod(user.c_str(), 0666), 0);
  testing::internal::CaptureStderr();
  TicketAndKey ticket;
  EXPECT_EQ(security_.GetTicketAndKeyForCluster(ServerKey, "a", &ticket), ENOENT);
  // Both lookups try the file again and are refused, but one message comes of it.
  EXPECT_EQ(security_.GetTicketAndKeyForCluster(ServerKey, "a", &ticket), ENOENT);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "TicketAndKey file " + user + " refused: mode 0666 lets its group or others write it\n");

  // Only root can give a file away.
  if (geteuid() == 0) {
    constexpr uid_t kStranger = 4242;
    const std::string link = dir_.Path() / "link";
    std::filesystem::create_symlink(path, link);
    ASSERT_EQ(lchown(link.c_str(), kStranger, 0), 0);
    EXPECT_EQ(told(read(link, FileTrust::OwnedByEffectiveUserOrRoot)),
              "TicketAndKey file " + link +
                  " refused: a link owned by uid 4242, neither the effective user 0 nor root\n");
    ASSERT_EQ(chown(path.c_str(), kStranger, 0), 0);
    EXPECT_EQ(told(read(path, FileTrust::OwnedByEffectiveUserOrRoot)),
              prefix + "owned by uid 4242, neither the effective user 0 nor root\n");
  }
}

TEST_F(KeyFiles, AKeyFileInstallsItsFirstEntryOrNothing) {
  const std::string first(32, '1');
  Key key;
  EXPECT_EQ(security_.GetKey(DudaKey, &key), ENOENT);

  // The first case installs the key that the later ones must leave alone, so it has to stay first.
  // Reading stops at the first entry, which is why the garbage after it does no harm, and a file
  // with no entry succeeds without changing anything.
  const std::pair<std::string, int> cases[] = {
      {"# key\n " + KeyEntry(first) + " ignored\ngarbage\n", 0},
      {"# no entry\n", 0},
      {"\n" + KeyEntry("later"), EBADF},
      {KeyEntry(""), EBADF},
      {"garbage", EBADF},
      {Encode("\xff\xff"), EBADF},
      {KeyEntry(std::string(200, 'k')), EBADF},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(security_.SetKeyFile(DudaKey, dir_.Write("key", text)), expected) << text;
    ASSERT_EQ(security_.GetKey(DudaKey, &key), 0);
    EXPECT_EQ(key.key(), first);
  }
  EXPECT_EQ(security_.SetKeyFile(DudaKey, dir_.Path() / "missing"), ENOENT);
  // The entry is good here, so the refusal is for the key type.
  EXPECT_EQ(security_.SetKeyFile(ServerKeyTypeMax, dir_.Write("key", KeyEntry(first))), EINVAL);
  EXPECT_EQ(security_.SetKey(DudaKey, Key()), EINVAL);
}

}  // namespace
}  // namespace tovi::fs::test
