// A newcomer's mistakes at the first connection. Each fails with the errno that hdfs.h gives for
// it, or connects, and the trace says why, at the levels that a program starts with. Every case
// runs in a process of its own, since the library starts once.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hdfs.h"
#include "tests/cluster/test_cluster.h"

namespace tovi::fs::test {
namespace {

// Puts a newcomer's faulty, odd or plainly right set-ups to a cluster started for each one, and
// checks how the first connection ends. The rows of kMistakes hold the cases: a row may change the
// clusters file or the environment once the cluster is up, then chooses how to connect, and names
// the errno and the trace texts it expects. One test body runs any row in a fixed order: start the
// cluster, arrange, capture standard error, connect, save errno, compare. Arranging has to come
// before the connection. The helpers build variants of the line that the running cluster wrote.
constexpr int kErrNoTicket = 20020;

// Fails to resolve in the system's own resolver, which sends no question out for a name with an
// empty label.
const std::string kUnresolvable = "no-such-duda..example";

// The same path that the expected texts spell as HOME/conf/tovi-clusters.conf, once WithHome has
// filled in HOME.
std::string ClustersFile(const TestCluster& cluster) {
  return cluster.Home() + "/conf/tovi-clusters.conf";
}

// A file that cannot be opened gives an empty string here, not an error.
std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The stream's destructor flushes and closes the file, so the text is there for the library when
// this returns. Callers may pass ReadAll of the same path within `text`: the argument is complete
// before the file is truncated.
void Rewrite(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::trunc);
  file << text;
}

std::string Dotted(const NodeAddress& address) {
  const uint32_t ip = address.ip;
  return std::to_string(ip >> 24) + "." + std::to_string(ip >> 16 & 0xff) + "." +
         std::to_string(ip >> 8 & 0xff) + "." + std::to_string(ip & 0xff);
}

// What a row gets when it names no `connect` of its own. The cluster is left unnamed so that the
// signature fits Mistake::connect.
hdfsFS ConnectDefault(const TestCluster& /*cluster*/) { return hdfsConnect("default", 0); }

// A cluster's name that the system's resolver refuses as a host, as it does kUnresolvable.
const std::string kClusterName = "mistakes..test";

// For rows that depend on the name being found in the clusters file, which a connection to
// "default" would not show.
hdfsFS ConnectByName(const TestCluster& /*cluster*/) {
  return static_cast<hdfsFS>(tovi::fs::connectCluster(kClusterName.c_str()));
}

// The cluster's own line, "NAME OPTION DUDA...", with its option last, its fields separated by
// `blank`, and ended by `end`.
std::string OwnLine(const TestCluster& cluster, const std::string& blank, const std::string& end) {
  // The extraction takes any whitespace, line ends included, as a separator, so this relies on the
  // file still holding just the one line that the cluster wrote. Call it before anything is added
  // to the file.
  std::vector<std::string> fields;
  std::istringstream line(ReadAll(ClustersFile(cluster)));
  for (std::string field; line >> field;) fields.push_back(field);
  // Moves the second field to the end: {NAME, OPTION, D1, D2} becomes {NAME, D1, D2, OPTION}. It
  // needs at least two fields. With the option last, whatever ends the line touches the option,
  // which the CRLF and the secure=true rows depend on.
  std::rotate(fields.begin() + 1, fields.begin() + 2, fields.end());
  std::string text = fields.front();
  // Each field brings its separator in front of it, so none trails before `end`.
  for (auto field = fields.begin() + 1; field != fields.end(); ++field) text += blank + *field;
  return text + end;
}

// The cluster's own line padded with blanks, before its first DUDA, to `length` characters.
std::string PaddedLine(const TestCluster& cluster, size_t length) {
  // Built without a line end, so that size() counts just the characters that the length limit is
  // about.
  std::string line = OwnLine(cluster, " ", "");
  // Finds the blank in front of the first loopback address. A line of 60 characters padded to 4095
  // gets 4035 more blanks there. `length` must not be below the line's own size, as the
  // subtraction is unsigned.
  const size_t duda = line.find(" 127.");
  return line.insert(duda, length - line.size(), ' ') + "\n";
}

// Has the 64 hexadecimal digits that the library's message asks for. It views a string literal, so
// data() ends in a null and can go to setenv as it is.
constexpr std::string_view kFileKey =
    "7b1e94c2d05a38f6a4c7e2190b6d53f88e2f61b7c93a04d5156c0fa8e7b2d943";

// One row of the table. Rows use designated initializers, which must follow the order of
// declaration here, so a new field belongs where the rows can name it in that order; whatever a
// row leaves out keeps its default.
struct Mistake {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores, as googletest demands.
  std::string name = {};
  // Whether the cluster itself is started secure; what the client is told of that is left to
  // `arrange`.
  bool secure = false;
  // Before the first connection; the cluster is running.
  std::function<void(const TestCluster&)> arrange = {};
  // Called exactly once, with errno cleared just before it; it must leave errno as the failed call
  // set it.
  std::function<hdfsFS(const TestCluster&)> connect = ConnectDefault;
  // 0 for a connection that is made.
  int err = 0;
  // What standard error must, and must not, show. "HOME" stands for the cluster's TOVI_HOME.
  std::vector<std::string> said = {};
  // Searched for as written: "HOME" is not replaced in these, nor in `traced`.
  std::vector<std::string> unsaid = {};
  // What an error line of the trace must show.
  std::vector<std::string> traced = {};
};

// Replaces the first "HOME" and no later one, so an expected text may name the home once. The text
// is taken by value, which leaves the row's own string unchanged for the next use.
std::string WithHome(std::string text, const TestCluster& cluster) {
  if (const size_t at = text.find("HOME"); at != std::string::npos) {
    text.replace(at, 4, cluster.Home());
  }
  return text;
}

// The rows are built at start-up from kClusterName and kUnresolvable, so those must stay defined
// above: within one source file such objects are initialized in the order of their definitions.
const Mistake kMistakes[] = {
    {.name = "APortAboveAnyPortSkipsTheLine",
     .arrange =
         [](const TestCluster& cluster) {
           // Replaces the whole file, so that no good line is left to serve and the connection
           // falls back to this host's own DUDA.
           Rewrite(ClustersFile(cluster), kClusterName + " 127.0.0.1:70000\n");
         },
     // What is left is this host's own DUDA, where nothing listens.
     .err = ECONNREFUSED,
     .said = {"Skipped line 1 of HOME/conf/tovi-clusters.conf, as no DUDA of it has an address. "
              "127.0.0.1:70000: port 70000 is above 65535",
              "The clusters file HOME/conf/tovi-clusters.conf names no cluster, so it gives only "
              "this host's own DUDA, 127.0.0.1:7222",
              "Failed to initialize client for cluster 127.0.0.1:7222"}},
    {.name = "AnEmptyClustersFileLeavesThisHostsOwnDuda",
     .arrange = [](const TestCluster& cluster) { Rewrite(ClustersFile(cluster), ""); },
     .err = ECONNREFUSED,
     .said = {"The clusters file HOME/conf/tovi-clusters.conf names no cluster, so it gives only "
              "this host's own DUDA, 127.0.0.1:7222, which is \"default\" unless core-site.xml "
              "names one",
              "Failed to initialize client for cluster 127.0.0.1:7222"}},
    // Each is dialled at the port that the rest of its DUDA gives, or at 7222.
    {.name = "APortThatIsNoPortIsNamed",
     .arrange =
         [](const TestCluster& cluster) {
           const std::string file = ClustersFile(cluster);
           Rewrite(file, ReadAll(file) +
                             "portless 127.0.0.1:abc 127.0.0.2:-1 127.0.0.3:0 127.0.0.4: "
                             "127.0.0.5:7333;duda6,127.0.0.6:x 127.0.0.7:8443x\n");
         },
     .said = {"Line 2 of HOME/conf/tovi-clusters.conf: \"abc\" is no port, so DUDA 127.0.0.1:abc "
              "is dialled at 7222",
              "Line 2 of HOME/conf/tovi-clusters.conf: \"-1\" is no port, so DUDA 127.0.0.2:-1 is "
              "dialled at 7222",
              "Line 2 of HOME/conf/tovi-clusters.conf: \"0\" is no port, so DUDA 127.0.0.3:0 is "
              "dialled at 7222",
              "Line 2 of HOME/conf/tovi-clusters.conf: \"\" is no port, so DUDA 127.0.0.4: is "
              "dialled at 7222",
              "Line 2 of HOME/conf/tovi-clusters.conf: \"x\" is no port, so DUDA duda6,127.0.0.6:x "
              "is dialled at the port of its other parts"},
     .unsaid = {"Line 1 of", "127.0.0.7"}},
    {.name = "AHostThatDoesNotResolveSkipsTheLineAndTheNextServes",
     .arrange =
         [](const TestCluster& cluster) {
           const std::string file = ClustersFile(cluster);
           Rewrite(file, kClusterName + " " + kUnresolvable + ":7222\n" + ReadAll(file));
         },
     .said = {"Skipped line 1 of HOME/conf/tovi-clusters.conf, as no DUDA of it has an address. " +
              kUnresolvable + ":7222: the name does not resolve"},
     .unsaid = {"Skipped line 2"}},
    {.name = "ADefaultFileSystemThatCannotBeUsedIsNamedAndTheClustersFileServes",
     .arrange =
         [](const TestCluster& cluster) {
           // The clusters file is left alone here, so once the default file system proves unusable
           // there is still a cluster to connect to.
           const std::filesystem::path dir = cluster.Home() + "/hadoop/hadoop-0.20.2/conf";
           // An output stream creates no directories, and Rewrite would not report that nothing
           // was written.
           std::filesystem::create_directories(dir);
           Rewrite(dir / "core-site.xml",
                   "<configuration><property><name>fs.default.name</name>"
                   "<value>tovifs://127.0.0.1:70000</value></property></configuration>");
         },
     .said = {"tovifs://127.0.0.1:70000 names no cluster that can be used: port 70000 is above "
              "65535"}},
    {.name = "AClustersFileThatCannotBeReadGivesItsError",
     .arrange =
         [](const TestCluster& cluster) {
           // A directory under the file's name exists, yet reading it fails with EISDIR, which
           // tells this case from a missing file. The file has to be removed first, since a
           // directory cannot be made over it.
           const std::string file = ClustersFile(cluster);
           std::filesystem::remove(file);
           std::filesystem::create_directory(file);
         },
     .err = EISDIR,
     .said = {"No cluster to connect to as default: the clusters file "
              "HOME/conf/tovi-clusters.conf cannot be read (Is a directory)"}},
    {.name = "AMissingClustersFileIsNamed",
     .arrange = [](const TestCluster& cluster) { std::filesystem::remove(ClustersFile(cluster)); },
     .err = ENOENT,
     .said = {"No cluster to connect to as default: the clusters file "
              "HOME/conf/tovi-clusters.conf cannot be read (No such file or directory)"}},
    {.name = "ADudaHostThatDoesNotResolve",
     .connect = [](const TestCluster&) { return hdfsConnect(kUnresolvable.c_str(), 7222); },
     .err = EHOSTUNREACH,
     .said = {"Cannot connect to " + kUnresolvable + ":7222: the name does not resolve"}},
    {.name = "AClusterNameForAHost",
     .connect = [](const TestCluster& cluster) { return hdfsConnect(cluster.Name().c_str(), 0); },
     .err = EINVAL,
     .said = {"Cannot connect to " + kClusterName + ":7222: " + kClusterName +
              " is the name of a cluster, not the host of a DUDA"}},
    // Port 0 is the default port, and the cluster is named for the port that is dialled.
    {.name = "AHostWithPortZero",
     .connect = [](const TestCluster&) { return hdfsConnect("localhost", 0); },
     .err = ECONNREFUSED,
     .said = {"Failed to initialize client for cluster localhost:7222"},
     .unsaid = {"localhost:0"}},
    {.name = "ANullHost",
     .connect = [](const TestCluster&) { return hdfsConnect(nullptr, 0); },
     .err = EINVAL,
     .traced = {"NULL or empty host"}},
    {.name = "AnEmptyHost",
     .connect = [](const TestCluster&) { return hdfsConnectNewInstance("", 0); },
     .err = EINVAL,
     .traced = {"NULL or empty host"}},
    {.name = "ABuilderWithoutAHost",
     .connect =
         [](const TestCluster&) {
           // No host is ever set on the builder, so the connection sees none.
           hdfsBuilder* builder = hdfsNewBuilder();
           hdfsFS fs = hdfsBuilderConnect(builder);
           // Freeing the builder may change errno, and the test reads it only after this function
           // returns; so it is kept across the call.
           const int err = errno;
           hdfsFreeBuilder(builder);
           errno = err;
           return fs;
         },
     .err = EINVAL,
     .traced = {"NULL or empty host"}},
    {.name = "AnEmptyClusterName",
     .connect =
         [](const TestCluster&) { return static_cast<hdfsFS>(tovi::fs::connectCluster("")); },
     .err = EINVAL,
     .traced = {"NULL or empty cluster name"}},
    {.name = "AClusterName", .connect = ConnectByName, .unsaid = {"NULL or empty"}},
    {.name = "AClusterNameThatTheListLacks",
     .connect =
         [](const TestCluster&) { return static_cast<hdfsFS>(tovi::fs::connectCluster("tset")); },
     .err = ENOENT,
     .said = {"No cluster named tset in the clusters file HOME/conf/tovi-clusters.conf"}},
    {.name = "AFileServersPortForADudas",
     .connect =
         [](const TestCluster& cluster) {
           // The address is good and something listens there, so the failure comes not from the
           // dialling but from the first request, which a file server does not answer as a DUDA
           // would.
           const NodeAddress fs = cluster.AddressOf(Node::Fs0);
           return hdfsConnect(Dotted(fs).c_str(), fs.port);
         },
     .err = ECONNRESET,
     .said = {"closed the connection at the first request, as a server that is no DUDA does"}},
    {.name = "ASecureClusterWhoseLineLacksSecure",
     .secure = true,
     .arrange =
         [](const TestCluster& cluster) {
           // OwnLine has put the option at the end, so "NAME D1 secure=true\n" becomes "NAME
           // D1\n". The blank goes with the option. If the option were absent, erase would throw
           // rather than let the case pass unnoticed.
           std::string line = OwnLine(cluster, " ", "\n");
           line.erase(line.find(" secure=true"), std::string_view(" secure=true").size());
           Rewrite(ClustersFile(cluster), line);
         },
     .err = ECONNRESET,
     .said = {"closed the connection at the first request, as a server that is no DUDA does: is "
              "127.0.0.1:",
              "the address of a DUDA, and not of a file server? Or is the cluster secure, and not "
              "known to be: is there no line for it in the clusters file, or one without "
              "secure=true?"}},
    {.name = "NoTicketFile",
     .secure = true,
     .arrange =
         [](const TestCluster& cluster) {
           // Set after the cluster has started and before the client first connects. The last
           // argument makes it replace a value that is already there.
           setenv("TOVI_TICKETFILE_LOCATION", (cluster.Home() + "/no-ticket").c_str(), 1);
         },
     .err = kErrNoTicket,
     .said = {"No ticket for cluster " + kClusterName + " in HOME/no-ticket"}},
    {.name = "AFileKeyThatIsNoKey",
     .secure = true,
     .arrange = [](const TestCluster&) { setenv("TOVI_FILE_KEY", "7b1e94c2", 1); },
     .err = EINVAL,
     .unsaid = {"No ticket for cluster"},
     .traced = {"TOVI_FILE_KEY must be 64 hexadecimal digits"}},
    {.name = "AFileKeyThatIsTheKey",
     .secure = true,
     .arrange = [](const TestCluster&) { setenv("TOVI_FILE_KEY", kFileKey.data(), 1); },
     .unsaid = {"TOVI_FILE_KEY", "No ticket for cluster"}},
    // The clusters file as editors write it, beside the file as it ought to be.
    {.name = "AClustersFileAsItOughtToBe",
     .arrange =
         [](const TestCluster& cluster) {
           // The control for the rows below: the line goes through the same rebuilding, with
           // ordinary blanks. If this one fails, suspect OwnLine before the library's reading of
           // odd files.
           Rewrite(ClustersFile(cluster), OwnLine(cluster, " ", "\n"));
         },
     .unsaid = {"Skipped line"}},
    {.name = "FieldsSeparatedByTabs",
     .arrange =
         [](const TestCluster& cluster) {
           // Tabs alone separate the fields, with no blank anywhere in the line.
           Rewrite(ClustersFile(cluster), OwnLine(cluster, "\t", "\n"));
         },
     .unsaid = {"Skipped line"}},
    {.name = "CrlfLineEnds",
     .arrange =
         [](const TestCluster& cluster) {
           // Two traps at once: the carriage return sticks to the option, the last field, and
           // would make it an invalid one if kept; and the second line holds nothing but a
           // carriage return, which must count as empty and not as a line to skip.
           Rewrite(ClustersFile(cluster), OwnLine(cluster, " \t ", "\r\n") + "\r\n");
         },
     .unsaid = {"Skipped line", "Invalid Option"}},
    {.name = "AByteOrderMark",
     .arrange =
         [](const TestCluster& cluster) {
           // The three bytes of the mark stand directly before the cluster's name. Only a
           // connection by that name shows whether they were taken off, hence the `connect` of
           // this row.
           const std::string file = ClustersFile(cluster);
           Rewrite(file, "\xEF\xBB\xBF" + ReadAll(file));
         },
     .connect = ConnectByName,
     .unsaid = {"No cluster named"}},
    {.name = "ALineOfTheLongestLength",
     .arrange =
         [](const TestCluster& cluster) {
           // Exactly at the limit: 4095 characters, with the line end not counted.
           Rewrite(ClustersFile(cluster), PaddedLine(cluster, 4095));
         },
     .unsaid = {"Skipped line"}},
    {.name = "ALineTooLong",
     .arrange =
         [](const TestCluster& cluster) {
           // One character over the limit. The skipped line was the only one, so what remains is
           // this host's own DUDA, which refuses.
           Rewrite(ClustersFile(cluster), PaddedLine(cluster, 4096));
         },
     .err = ECONNREFUSED,
     .said = {"Skipped line 1 of HOME/conf/tovi-clusters.conf, as it is longer than 4095 "
              "characters"}},
    {.name = "AnIPv6Duda",
     .arrange =
         [](const TestCluster& cluster) {
           const std::string file = ClustersFile(cluster);
           Rewrite(file, kClusterName + " [::1]:7222\n" + ReadAll(file));
         },
     .said = {"Skipped line 1 of HOME/conf/tovi-clusters.conf, as no DUDA of it has an address. "
              "[::1]:7222: IPv6 addresses are not taken, only IPv4"},
     .unsaid = {"Skipped line 2"}},
    {.name = "AClusterNamedTwice",
     .arrange =
         [](const TestCluster& cluster) {
           // The second line repeats the name in capitals, so the match must ignore case. The
           // first line wins: the connection succeeds through it, and the other address is not
           // used.
           const std::string file = ClustersFile(cluster);
           Rewrite(file, ReadAll(file) + "MISTAKES..TEST 127.0.0.1:1\n");
         },
     .connect = ConnectByName,
     .said = {"Skipped line 2 of HOME/conf/tovi-clusters.conf, as line 1 names cluster "
              "MISTAKES..TEST already"}},
    {.name = "APoolSizeThatIsNoNumber",
     .arrange = [](const TestCluster&) { setenv("TOVI_CLIENT_SHMEM", "abc", 1); },
     .said = {"TOVI_CLIENT_SHMEM is abc, which is no number: it is ignored"},
     .unsaid = {"Minimum value for TOVI_CLIENT_SHMEM"}},
    {.name = "APoolSizeThatIsTooSmall",
     .arrange = [](const TestCluster&) { setenv("TOVI_CLIENT_SHMEM", "1000", 1); },
     .said = {"Minimum value for TOVI_CLIENT_SHMEM is 2560 pages"},
     .unsaid = {"which is no number"}},
};

// A line of the trace, at level ERROR, that holds `text`.
bool HasErrorLine(const std::string& printed, const std::string& text) {
  // Goes line by line so that the level and the text must be on the same line; searching the
  // output whole would let the level of one message vouch for the text of another.
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" ERROR ") != std::string::npos && line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Holds no state: the cluster is a local of the test body, since its options depend on the row.
class MistakeTest : public testing::TestWithParam<Mistake> {};

TEST_P(MistakeTest, SaysWhatIsWrong) {
  const Mistake& mistake = GetParam();
  // Named kClusterName, the name that the rows' lines and expected texts use. It lives to the end
  // of the test, so its home can still be asked for by the checks.
  const TestCluster cluster({.name = kClusterName, .secure = mistake.secure});
  // Rows may leave this empty, and calling an empty std::function throws. It runs after the
  // cluster's start because many rows edit the file that the start wrote.
  if (mistake.arrange) mistake.arrange(cluster);

  // Begins only now, so that output from starting the cluster cannot satisfy or spoil a check.
  testing::internal::CaptureStderr();
  // Without this, an errno left by the set-up could pass for the connection's.
  errno = 0;
  hdfsFS fs = mistake.connect(cluster);
  // Copied at once, as fetching the captured output does file work of its own that may change
  // errno.
  const int err = errno;
  const std::string printed = testing::internal::GetCapturedStderr();

  // After a connection that is made errno is not checked, only shown if the handle is null after
  // all.
  if (mistake.err == 0) {
    EXPECT_NE(fs, nullptr) << std::strerror(err);
  } else {
    EXPECT_EQ(fs, nullptr);
    EXPECT_EQ(err, mistake.err) << std::strerror(err);
  }
  // These may appear anywhere in the output, at any level, and each is a part of a message rather
  // than a whole line.
  for (const std::string& text : mistake.said) {
    EXPECT_NE(printed.find(WithHome(text, cluster)), std::string::npos)
        << "no \"" << WithHome(text, cluster) << "\" in:\n"
        << printed;
  }
  for (const std::string& text : mistake.unsaid) {
    EXPECT_EQ(printed.find(text), std::string::npos) << printed;
  }
  // Stricter than `said`: the text must be on a line of level ERROR.
  for (const std::string& text : mistake.traced) {
    EXPECT_TRUE(HasErrorLine(printed, text)) << "no error line with \"" << text << "\" in:\n"
                                             << printed;
  }
}

// The empty first argument leaves out the prefix, so a case is called
// MistakeTest.SaysWhatIsWrong/NoTicketFile, for example, and can be picked by that name.
INSTANTIATE_TEST_SUITE_P(, MistakeTest, testing::ValuesIn(kMistakes),
                         [](const testing::TestParamInfo<Mistake>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace tovi::fs::test
