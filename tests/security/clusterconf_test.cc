/*
 * Checks how cluster configuration text becomes clusters, hosts and security options, working up
 * from single option fields and host tokens to whole lines, files and the lookup under the install
 * directory. Clusters come back as entries from the parser or the list reader, while options on
 * the same lines land in the options held by the one Security instance, which the tests read
 * separately. That instance keeps the first valid value per cluster, so what one test sets can
 * still be seen by later tests in the same process, and their cluster names and values must not
 * contradict each other.
 */
#include "fs/security/clusterconf.h"

#include <cerrno>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/security/security.h"
#include "tests/support/temp_dir.h"

namespace tovi::fs::test {
namespace {

using testing::ElementsAre;

ToviClusterOptions& Options() { return Security::GetSecurityInstance().ClusterOptions(); }

// Reads the parser to its end and keeps file order. Callers go on to use FindEntry and
// GetDefaultClusterName, so those have to work after the last entry was handed out.
std::vector<std::string> NamesIn(ClusterConfParser& parser) {
  std::vector<std::string> names;
  while (const auto entry = parser.GetNextEntry()) names.push_back(entry->GetClusterName());
  return names;
}

TEST(ClusterOptions, HaveDefaultsOnceRead) {
  ToviClusterOptions options;
  std::string value;
  EXPECT_FALSE(options.IsSecurityEnabled("c1"));
  EXPECT_EQ(options.GetDudaHttpsPort("c1"), -1);
  EXPECT_EQ(options.GetClusterOption("c1", "secure", &value), EINVAL);

  // The option is refused, yet the attempt marks parsing as done. From then on defaults are
  // visible: the port goes from -1 to 7443 and "secure" reads "false" instead of giving EINVAL.
  EXPECT_EQ(options.SetClusterOption("c1", "nonsense", "1"), EINVAL);
  EXPECT_TRUE(options.IsParsingDone());
  EXPECT_EQ(options.GetDudaHttpsPort("c1"), 7443);
  EXPECT_EQ(options.GetClusterOption("c1", "SECURE", &value), 0);
  EXPECT_EQ(value, "false");
  EXPECT_EQ(options.GetDudaPrincipal("c1", &value), 0);
  EXPECT_EQ(value, "");
  EXPECT_EQ(options.GetClusterOption("c1", "", &value), EINVAL);
}

TEST(ClusterOptions, KeepTheFirstValidValue) {
  // Row order matters, as each row meets what earlier ones stored. "yes" is refused and leaves
  // "secure" unset, so "TRUE" is stored; "True" then agrees with it and returns 0, while "false"
  // contradicts it and gets EINVAL. 4294967376 is 2^32 + 80, which would pass as port 80 if cut to
  // 32 bits.
  const std::pair<const char*, int> fields[] = {
      {"secure=yes", EINVAL},
      {"Secure=TRUE", 0},
      {"secure=True", 0},
      {"secure=false", EINVAL},
      {"dudaHttpsPort=65536", EINVAL},
      {"dudaHttpsPort=-1", EINVAL},
      {"dudaHttpsPort=4294967376", EINVAL},
      {"dudaHttpsPort=8443x", 0},
      {"kerberosEnable=true", 0},
      {"dudaPrincipal=duda/a=b", 0},
      {"secure", EINVAL},
      {"=true", EINVAL},
  };
  for (const auto& [field, expected] : fields) {
    EXPECT_EQ(ParseClusterOptions("c1", field), expected) << field;
  }
  // Options are kept per exact cluster name, so "C1" gets its own set and shares nothing with
  // "c1". Looking up an entry in the parser, by contrast, ignores case.
  EXPECT_EQ(ParseClusterOptions("C1", "disableReplayDetection=true"), 0);

  EXPECT_TRUE(Options().IsSecurityEnabled("c1"));
  EXPECT_FALSE(Options().IsSecurityEnabled("C1"));
  EXPECT_TRUE(Options().IsUseKerberoseEnabled("c1"));
  EXPECT_FALSE(Options().IsReplayDetectionDisabled("c1"));
  EXPECT_TRUE(Options().IsReplayDetectionDisabled("C1"));
  // The digits of "8443x" count and the trailing letter is ignored.
  EXPECT_EQ(Options().GetDudaHttpsPort("c1"), 8443);
  std::string value;
  EXPECT_EQ(Options().GetClusterOption("c1", "secure", &value), 0);
  // The first accepted spelling is returned as written, not normalised and not replaced by the
  // later "True".
  EXPECT_EQ(value, "TRUE");
  EXPECT_EQ(Options().GetDudaPrincipal("c1", &value), 0);
  // A field is split at its first "=", so the value may contain more of them.
  EXPECT_EQ(value, "duda/a=b");
}

TEST(ClusterConf, ParsesHostTokens) {
  struct Case {
    const char* token;
    std::vector<uint32_t> ips;
    uint16_t port = 7222;
    const char* name = "";
  };
  const Case cases[] = {
      {"10.0.0.1", {0x0a000001}},
      {"duda1,10.0.0.1:7333;;200.1.2.3:7444", {0x0a000001, 0xc8010203}, 7444, "duda1"},
      {"10.0.0.1:65535;10.0.0.2:0;10.0.0.3:-5", {0x0a000001, 0x0a000002, 0x0a000003}, 65535},
      {"10.0.0.1:abc", {0x0a000001}},
      {"10.0.0.010.rest", {0x0a00000a}},
      {"0.0.0.1;0.0.0.0;0.0.0.2;0.0.0.3;0.0.0.4;0.0.0.5;0.0.0.6:9", {1, 2, 3, 4, 5}},
      {"alias,localhost:80", {0x7f000001}, 80, "localhost"},
      {"10.0.0.256;10.0.-1.1;10.0.0.4294967297;10.0.0.2", {0x0a000002}},
      {"10.0.0.1;10.0.0.2:72758", {}},
      // IPv4 only: the colons of these are no port, and what is left of them is no name.
      {"::1", {}},
      {"[::1]:7222", {}},
      {"2001:db8::1", {}},
      {"duda6,fe80::1", {}},
      // A dotted address before two colons is followed by a port.
      {"10.0.0.1:7333:7444", {0x0a000001}, 7333},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const DUDAHost host(c.token);
    EXPECT_EQ(host.GetIPs(), c.ips);
    EXPECT_EQ(host.GetPort(), c.port);
    EXPECT_EQ(host.GetHostName(), c.name);
  }
}

TEST(ClusterConf, KeepsTwelveUsableHostsAndEveryOption) {
  std::string line = "  c1  0.0.0.0";
  for (int i = 1; i <= 14; ++i) line += " 10.0.0." + std::to_string(i);
  const auto entry = ClusterConfEntry::ParseLine(line + " secure=true");

  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->GetClusterName(), "c1");
  ASSERT_EQ(entry->GetDUDAHosts().size(), 12u);
  EXPECT_TRUE(entry->GetDUDAHosts().back().ContainsIP(0x0a00000c));
  EXPECT_TRUE(Options().IsSecurityEnabled("c1"));
  EXPECT_EQ(ClusterConfEntry::ParseLine("c1 10.0.0.1")->GetHash(), 4253766232u);
}

TEST(ClusterConf, SkipsLinesThatAreOfNoUse) {
  const auto padded = [](const std::string& name, size_t length) {
    return name + std::string(length - name.size() - 8, ' ') + "10.0.0.1\n";
  };
  const TempDir dir;
  // The "head" line is 4116 characters long and "tail" starts beyond the limit. The remainder of
  // such a line has to be thrown away with it, or "tail" would turn up as a cluster of its own.
  const std::string path = dir.Write(
      "clusters", "#comment 10.0.0.1\n\n   \nnohost 0.0.0.0\n" +
                      std::string("refused secure=true 10.0.0.9 nonsense=1\n") + "head 10.0.0.1" +
                      std::string(4090, ' ') + "tail 10.0.0.2\n" + padded("over", 4096) +
                      padded("Longest", 4095) + " # 10.0.0.3\nlast 10.0.0.45");

  ClusterConfParser parser(path);
  EXPECT_THAT(NamesIn(parser), ElementsAre("Longest", "#", "last"));
  // A refused option costs the line its entry, but "secure=true" came before it and had already
  // been handed on.
  EXPECT_TRUE(Options().IsSecurityEnabled("refused"));
  EXPECT_EQ(parser.GetDefaultClusterName(), "Longest");
  // The file ends without a newline, and 0x2d is 45, so the final digit must not be lost.
  EXPECT_EQ(parser.FindEntry("LAST")->GetDUDAHosts().front().GetOneIP(), 0x0a00002du);
  EXPECT_EQ(parser.FindEntry("longest")->GetDUDAHosts().size(), 1u);
  EXPECT_FALSE(parser.FindEntry("refused"));

  // For the file client the indented line is a comment.
  std::vector<ClusterConfEntry> entries;
  EXPECT_EQ(ReadClusterList(path, &entries), 0);
  EXPECT_EQ(entries.size(), 2u);
}

TEST(ClusterConf, SaysWhyALineGivesNoCluster) {
  using Why = SkippedLine::Why;
  struct Case {
    std::string line;
    Why why;
    std::string subject = {};
    std::string problem = {};
    unsigned earlier = 0;
  };
  const Case cases[] = {
      {"c1 0.0.0.0", Why::NoDudaAddress, "0.0.0.0", "0.0.0.0 is the address of no server"},
      {"c2 10.0.0.256 10.0.0.1:70000", Why::NoDudaAddress, "10.0.0.256",
       "a number of the address is not 0 to 255"},
      {"c3 10.0.0.1;10.0.0.2:72758", Why::NoDudaAddress, "10.0.0.2:72758",
       "port 72758 is above 65535"},
      // The system's resolver asks no server about a name with an empty label.
      {"c4 no..such:7222", Why::NoDudaAddress, "no..such:7222",
       "the name does not resolve (Name or service not known)"},
      {"c5 secure=true nonsense=1 10.0.0.1", Why::RefusedOption, "nonsense=1"},
      {"c6", Why::NoDuda},
      {"c7\t\r", Why::NoDuda},
      {"c8 10.0.0.1" + std::string(4085, ' '), Why::TooLong},
      {"c8 10.0.0.1" + std::string(4085, ' ') + "\r", Why::TooLong},
      {"c9 ::1 [::1]:7222", Why::NoDudaAddress, "::1", "IPv6 addresses are not taken, only IPv4"},
      // The first line of a name is the cluster, whatever the case, and the later one's options
      // are not handed on.
      {"C0 10.0.0.2 secure=true", Why::NameTaken, "C0", "", 4},
      {"c0\t10.0.0.3", Why::NameTaken, "c0", "", 4},
  };
  std::string text = "# 0.0.0.0\n\n   \nc0 10.0.0.1\n";
  for (const Case& c : cases) text += c.line + "\n";
  const TempDir dir;
  std::vector<ClusterConfEntry> entries;
  std::vector<SkippedLine> skipped;
  ASSERT_EQ(ReadClusterList(dir.Write("clusters", text), &entries, &skipped), 0);

  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(skipped.size(), std::size(cases));
  for (size_t i = 0; i < skipped.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    // Comments and blank lines are not reported but still count, so with four lines ahead of the
    // cases the first one is number 5.
    EXPECT_EQ(skipped[i].number, i + 5);
    EXPECT_EQ(skipped[i].why, cases[i].why);
    EXPECT_EQ(skipped[i].subject, cases[i].subject);
    EXPECT_EQ(skipped[i].problem, cases[i].problem);
    EXPECT_EQ(skipped[i].earlier, cases[i].earlier);
  }
  EXPECT_EQ(entries[0].GetDUDAHosts().front().GetOneIP(), 0x0a000001u);
  EXPECT_FALSE(Options().IsSecurityEnabled("C0"));
}

// Tabs, CRLF line ends and the byte order mark of UTF-8, as editors write them, and the longest
// line, beside lines as they ought to be.
TEST(ClusterConf, TakesLinesAsEditorsWriteThem) {
  // The address ends exactly at the given length, so a line cut even one character short would
  // give a wrong address or none.
  const auto exactly = [](const std::string& start, size_t length) {
    return start + std::string(length - start.size() - 8, '\t') + "10.0.0.9";
  };
  const TempDir dir;
  const std::string path = dir.Write("clusters",
                                     "\xEF\xBB\xBF"
                                     "bom 10.0.0.1\r\n"
                                     "\r\n"
                                     "\t# 0.0.0.0\r\n"
                                     "tabs\t\t10.0.0.2 \t 10.0.0.3:7333\r\n"
                                     "crlf 10.0.0.4 secure=true\r\n"
                                     "spaces 10.0.0.5 secure=false\n" +
                                         exactly("longest", 4095) + "\r\n" + "last\t10.0.0.6\r\n" +
                                         exactly("final", 4095));

  // The "longest" line has 4095 characters before its CRLF, so the carriage return must not count
  // towards the limit.
  ClusterConfParser parser(path);
  EXPECT_THAT(NamesIn(parser),
              ElementsAre("bom", "tabs", "crlf", "spaces", "longest", "last", "final"));
  EXPECT_EQ(parser.GetDefaultClusterName(), "bom");
  const auto tabs = parser.FindEntry("tabs");
  ASSERT_TRUE(tabs);
  ASSERT_EQ(tabs->GetDUDAHosts().size(), 2u);
  EXPECT_EQ(tabs->GetDUDAHosts()[1].GetOneIP(), 0x0a000003u);
  EXPECT_EQ(tabs->GetDUDAHosts()[1].GetPort(), 7333);
  EXPECT_TRUE(Options().IsSecurityEnabled("crlf"));
  EXPECT_FALSE(Options().IsSecurityEnabled("spaces"));
  // A line end is no part of the line, whichever it is.
  EXPECT_EQ(parser.FindEntry("crlf")->GetHash(),
            ClusterConfEntry::ParseLine("crlf 10.0.0.4 secure=true")->GetHash());
  EXPECT_EQ(parser.FindEntry("longest")->GetDUDAHosts().front().GetOneIP(), 0x0a000009u);
  EXPECT_EQ(parser.FindEntry("last")->GetDUDAHosts().front().GetOneIP(), 0x0a000006u);
  // A last line without its line end is whole too.
  EXPECT_EQ(parser.FindEntry("final")->GetDUDAHosts().front().GetOneIP(), 0x0a000009u);

  // The file client's list reads them alike, and finds no line of no use.
  std::vector<ClusterConfEntry> entries;
  std::vector<SkippedLine> skipped;
  ASSERT_EQ(ReadClusterList(path, &entries, &skipped), 0);
  EXPECT_EQ(entries.size(), 7u);
  EXPECT_TRUE(skipped.empty());
}

TEST(ClusterConf, IsFoundInTheInstallDirectory) {
  const TempDir dir;
  // The long directory name makes a shortened path show up, both in the message and when the file
  // is looked for.
  const std::string home = std::string(200, 'h');
  setenv("TOVI_HOME", (dir.Path() / home).c_str(), 1);
  const std::string path = dir.Path() / home / "conf/tovi-clusters.conf";

  // Both readers meet the absent file inside the capture, yet the message is expected just once.
  // ReadClusterList also reports the failure through its return value.
  testing::internal::CaptureStdout();
  std::vector<ClusterConfEntry> entries;
  const int listError = ReadClusterList(ClusterConfLocation(), &entries);
  const auto name = ClusterConfParser().GetDefaultClusterName();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "error opening " + path + ", err=No such file or directory\n");
  EXPECT_EQ(listError, ENOENT);
  EXPECT_FALSE(name);
  // A file that cannot be opened must not mark the options as parsed, whereas reading one does so
  // even if its lines carry no option.
  EXPECT_FALSE(Options().IsParsingDone());

  dir.Write(home + "/conf/tovi-clusters.conf", "c1 10.0.0.1\n");
  EXPECT_EQ(ClusterConfParser().GetDefaultClusterName(), "c1");
  EXPECT_TRUE(Options().IsParsingDone());
}

}  // namespace
}  // namespace tovi::fs::test
