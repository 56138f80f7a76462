/*
 * Sets up a cluster in the flavour of the test's parameter, connects to it through the C interface
 * and moves whole files over that connection. StartCluster has to come before Connect, because
 * core-site.xml goes into the home of the running cluster and must be complete when the library
 * starts. WriteFile and ReadFile use the handle that Connect stores. A failed ASSERT leaves only
 * the helper it stands in, so the calling test runs on.
 */
#include "tests/libhdfs/hdfs_fixture.h"

#include <filesystem>
#include <fstream>

namespace tovi::fs::test {

// A linear congruential generator whose unsigned arithmetic wraps, so equal sizes and seeds give
// equal bytes. Seed 0 starts from state 1, and the next state, 1103527590, gives 65 as the first
// byte.
std::string Pattern(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& byte : data) {
    state = state * 1103515245u + 12345u;
    // The top byte, because the low eight bits of such a state repeat after 256 steps.
    byte = static_cast<char>(state >> 24);
  }
  return data;
}

std::string FlavourName(const testing::TestParamInfo<Flavour>& info) {
  switch (info.param) {
    case Flavour::Local:
      return "Local";
    case Flavour::Remote:
      return "Remote";
    case Flavour::Secure:
      return "Secure";
  }
  return "Unknown";
}

void HdfsTest::StartCluster(std::vector<std::pair<std::string, std::string>> coreSite) {
  const Flavour flavour = GetParam();
  cluster_ = std::make_unique<TestCluster>(
      ClusterSetup{.secure = flavour == Flavour::Secure,
                   .reach = flavour == Flavour::Local ? Reach::Local : Reach::Remote});
  if (coreSite.empty()) return;

  const std::filesystem::path dir = cluster_->Home() + "/hadoop/hadoop-0.20.2/conf";
  std::filesystem::create_directories(dir);
  std::ofstream file(dir / "core-site.xml");
  file << "<?xml version=\"1.0\"?>\n<configuration>\n";
  for (const auto& [name, value] : coreSite) {
    file << "  <property><name>" << name << "</name><value>" << value << "</value></property>\n";
  }
  // The stream's destructor closes the file on return, so Start connects only after that.
  file << "</configuration>\n";
}

void HdfsTest::Start(std::vector<std::pair<std::string, std::string>> coreSite) {
  StartCluster(std::move(coreSite));
  Connect();
}

void HdfsTest::Connect() {
  fs_ = hdfsConnect("default", 0);
  ASSERT_NE(fs_, nullptr) << "errno " << errno;
}

void HdfsTest::WriteFile(std::string_view path, std::string_view data, int flags) const {
  hdfsFile file = hdfsOpenFile(fs_, std::string(path).c_str(), flags, 0, 0, 0);
  ASSERT_NE(file, nullptr) << path << ": errno " << errno;
  // EXPECT rather than ASSERT, so that the file is closed even after a short write. One call must
  // take all the data, whose size has to fit a tSize.
  EXPECT_EQ(hdfsWrite(fs_, file, data.data(), static_cast<tSize>(data.size())),
            static_cast<tSize>(data.size()));
  EXPECT_EQ(hdfsCloseFile(fs_, file), 0) << path << ": errno " << errno;
}

std::string HdfsTest::ReadFile(std::string_view path) const {
  hdfsFile file = hdfsOpenFile(fs_, std::string(path).c_str(), O_RDONLY, 0, 0, 0);
  EXPECT_NE(file, nullptr) << path << ": errno " << errno;
  // ASSERT needs a function that returns void, hence the check and the return by hand.
  if (file == nullptr) return {};
  std::string data;
  char buffer[65536];
  tSize count = 0;
  while ((count = hdfsRead(fs_, file, buffer, sizeof(buffer))) > 0) data.append(buffer, count);
  // Zero is the end of the file; a negative count is an error, and what was read before it is
  // still returned.
  EXPECT_EQ(count, 0) << path << ": errno " << errno;
  EXPECT_EQ(hdfsCloseFile(fs_, file), 0);
  return data;
}

}  // namespace tovi::fs::test
