/*
 * Checks the client's list of clusters, which FCClusterConfParser builds from
 * conf/tovi-clusters.conf and Hadoop's core-site.xml. The fixture points TOVI_HOME at a temporary
 * directory, and a test writes its files there before it constructs a parser; one that writes none
 * gets an empty list. The tests then look clusters up by name or by host and port, add hosts by
 * hand, and attach a client to an entry. Whether a cluster is secure is kept outside the list, in
 * the Security instance that IsSecure asks.
 */
#include "fs/client/fcclusterconf.h"

#include <cerrno>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/client/client.h"
#include "fs/client/location/address.h"
#include "fs/client/process/startup.h"
#include "fs/security/security.h"
#include "tests/support/temp_dir.h"

namespace tovi::fs::test {
namespace {

using testing::ElementsAre;

std::string NameOf(const FCClusterConfEntry* entry) {
  return entry != nullptr ? entry->GetClusterName() : "none";
}

bool IsSecure(const std::string& cluster) {
  return Security::GetSecurityInstance().ClusterOptions().IsSecurityEnabled(cluster);
}

class ClusterListTest : public testing::Test {
 protected:
  ClusterListTest() { setenv("TOVI_HOME", home_.Path().c_str(), 1); }

  void WriteClusters() {
    // The first line is commented out behind leading blanks and must give no cluster. The last has
    // no newline at its end, and c2 must be found all the same.
    home_.Write("conf/tovi-clusters.conf",
                "  # c0 127.0.9.9\n"
                "c1 secure=true one,127.0.1.1:7001;127.0.1.2 127.0.1.3\n"
                "c2 127.0.2.1");
  }
  void WriteCoreSite(const std::string& properties) {
    home_.Write("hadoop/hadoop-0.20.2/conf/core-site.xml",
                "<configuration>" + properties + "</configuration>");
  }

  TempDir home_;
};

TEST_F(ClusterListTest, FindsClustersByNameAndByHost) {
  WriteClusters();
  FCClusterConfParser list;
  EXPECT_TRUE(IsSecure("c1"));

  EXPECT_EQ(NameOf(list.GetDefaultClusterEntry()), "c1");
  EXPECT_EQ(NameOf(list.LookupCluster("C2")), "c2");
  EXPECT_EQ(NameOf(list.LookupCluster("#")), "none");
  EXPECT_EQ(NameOf(list.LookupCluster("ONE", 7001)), "c1");
  // Port 0 asks for the host under any port, while 7222 does not match this one.
  EXPECT_EQ(NameOf(list.LookupCluster("127.0.1.2", 0)), "c1");
  EXPECT_EQ(NameOf(list.LookupCluster("127.0.1.2", 7222)), "none");
  EXPECT_EQ(NameOf(list.LookupCluster("", 0)), "none");
  EXPECT_EQ(NameOf(list.LookupCluster("127.0.0.1", 7222)), "127.0.0.1:7222");
  EXPECT_THAT(list.LookupCluster("c1")->GetClusterHostPorts(),
              ElementsAre(PackAddress(0x7f000101, 7001), PackAddress(0x7f000103, 7222)));
}

TEST_F(ClusterListTest, TheDefaultFileSystemComesFirst) {
  WriteClusters();
  // A missing port becomes 7222. Where the value gives no usable address, the default falls back
  // to c1, the first cluster of the list.
  const std::pair<const char*, const char*> cases[] = {
      {"<value>\n  tovifs://127.0.3.1:7333/\n</value>", "127.0.3.1:7333"},
      {"<value>TOVIFS://127.0.3.1</value>", "127.0.3.1:7222"},
      {"<value>tovifs://127.0.3.1:99999999999</value>", "c1"},
      {"<value>tovifs:///</value>", "c1"},
      {"<value>file://127.0.3.1/</value>", "c1"},
      {"<value/>", "c1"},
      {"<value>", "c1"},
  };
  for (const auto& [value, expected] : cases) {
    WriteCoreSite(std::string("<property/><property><name>FS.default.name</name>") + value +
                  "</property><property><name>fs.default.name</name>"
                  "<value>tovifs://127.0.4.1</value></property>");
    EXPECT_EQ(NameOf(FCClusterConfParser().GetDefaultClusterEntry()), expected) << value;
  }
}

TEST_F(ClusterListTest, IsEmptyWithoutItsFiles) {
  FCClusterConfParser list;
  EXPECT_EQ(list.ParseURI("tovifs:///"), 0);
  EXPECT_EQ(list.ParseURI("file://127.0.3.1"), EINVAL);
  EXPECT_EQ(list.ParseURI("tovifs://a b"), EINVAL);
  EXPECT_EQ(list.ParseURI("/no/scheme"), EINVAL);
  EXPECT_EQ(list.GetDefaultClusterEntry(), nullptr);
}

TEST_F(ClusterListTest, ACallersHostCannotSetOptions) {
  WriteClusters();
  FCClusterConfParser list;
  // The first string has the form of a line of the clusters file. Read as one, it would make c2
  // secure, which the check after the loop would show.
  for (const char* host : {"c2 secure=true 127.0.2.1", "secure=true", "127.0.2.1\t", ""}) {
    EXPECT_EQ(list.AddCluster(host, 7222), nullptr) << host;
  }
  EXPECT_FALSE(IsSecure("c2"));

  FCClusterConfEntry* added = list.AddCluster("127.0.5.1", 7555);
  EXPECT_EQ(NameOf(added), "127.0.5.1:7555");
  EXPECT_EQ(list.LookupCluster("127.0.5.1", 7555), added);
  EXPECT_EQ(list.AddCluster("127.0.5.1", 7555), added);
}

TEST_F(ClusterListTest, AnEntryKeepsItsFirstClient) {
  ASSERT_EQ(InitializeFirstStage(), 0);
  const auto newClient = [] {
    return TovClient::GetClient({.rootCid = 1, .fsIpAddr = 0x7f000001});
  };
  FCClusterConfParser list;
  FCClusterConfEntry& entry = *list.AddCluster("127.0.5.1", 7555);
  EXPECT_EQ(list.GetClient(entry), nullptr);

  TovClient* first = list.SetClient(entry, newClient());
  ASSERT_NE(first, nullptr);
  // The second client is not taken, so a caller must go on with the one that SetClient returns.
  EXPECT_EQ(list.SetClient(entry, newClient()), first);
  EXPECT_EQ(list.GetClient(entry), first);
}

}  // namespace
}  // namespace tovi::fs::test
