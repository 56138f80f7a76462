// The clusters file, tovi-clusters.conf. Each line names a cluster, its security options and its
// DUDA servers, with white space between the fields:
//
//   c1 secure=true duda1,10.0.0.1:7222;10.0.0.2 10.0.0.3
//
// The file may be written as editors write it: with CRLF line ends, and with a UTF-8 byte order
// mark before its first line. Reading a line puts its options into the process's table, and looks
// host names up on the calling thread. The first line that is accepted names the default cluster.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/security/line_reader.h"

namespace tovi::fs {

inline constexpr uint16_t kDefaultDudaPort = 7222;
inline constexpr size_t MaxDUDAHosts = 12;
// Any run of them separates two fields of a line. A CR is one, so that the last field of a CRLF
// line ends before it.
inline constexpr std::string_view kFieldSeparators = " \t\v\f\r";

// Reads the dotted IPv4 address that `text` begins with, in host byte order. False and 0 when
// there is none, or a number does not fit its byte.
bool ConvertIP(const std::string& text, uint32_t* ip);

// One DUDA server: up to five parts of the form [name,]address[:port], joined by ";", where the
// address is dotted or a name to look up. All addresses share the last port given. Addresses are
// IPv4 only: an IPv6 address gives none, and a name gives its first IPv4 address.
class DUDAHost {
 public:
  static constexpr size_t kMaxIps = 5;

  explicit DUDAHost(std::string_view token);

  // Empty when the token holds no name.
  const std::string& GetHostName() const { return host_; }
  uint16_t GetPort() const { return port_; }

  // In host byte order. None when the token is of no use; the hosts of an entry have at least one.
  const std::vector<uint32_t>& GetIPs() const { return ips_; }
  size_t GetNumIps() const { return ips_.size(); }
  uint32_t GetOneIP() const { return ips_.empty() ? 0 : ips_.front(); }
  bool ContainsIP(uint32_t ip) const;

  // For messages: the first part that gave no address, and why it gave none. Both are empty when
  // every part gave one.
  const std::string& GetProblemPart() const { return problemPart_; }
  const std::string& GetProblem() const { return problem_; }
  // For messages: the first part whose text after its ":" is taken as no port (no digits, 0 or a
  // negative number), and that text. Such a part is dialled at the port of the others, or at the
  // default. Both are empty when there is none.
  const std::string& GetPortlessPart() const { return portlessPart_; }
  const std::string& GetIgnoredPort() const { return ignoredPort_; }

 private:
  bool ParseDudaInfo(std::string part);
  void NoteProblem(const std::string& part, std::string why);

  std::string host_;
  std::vector<uint32_t> ips_;
  uint16_t port_ = kDefaultDudaPort;
  std::string problemPart_;
  std::string problem_;
  std::string portlessPart_;
  std::string ignoredPort_;
};

// Why a line of the clusters file that names a cluster gives none.
struct SkippedLine {
  enum class Why { NoDudaAddress, RefusedOption, NoDuda, TooLong, NameTaken };

  unsigned number = 0;  // from 1
  Why why = Why::NoDuda;
  // The first DUDA part that gave no address, the refused option, or the cluster's name.
  std::string subject = {};
  // Why that part gave no address.
  std::string problem = {};
  // The line that gave the cluster of that name.
  unsigned earlier = 0;
};

// One accepted line.
class ClusterConfEntry {
 public:
  // Nothing when an option is refused or no host has an address, and then, in `whySkipped`, why
  // not; nothing is said of a line without a field. The options before a refused one stay in
  // force. `lineNumber` is where the line was read, for messages.
  static std::optional<ClusterConfEntry> ParseLine(std::string_view line,
                                                   std::optional<SkippedLine>* whySkipped = nullptr,
                                                   unsigned lineNumber = 0);

  const std::string& GetClusterName() const { return name_; }
  // 1 to MaxDUDAHosts, in the order of the line.
  const std::vector<DUDAHost>& GetDUDAHosts() const { return hosts_; }
  // Of the whole line.
  uint64_t GetHash() const { return hash_; }
  // Counted from 1; 0 for a line that was read from no file.
  unsigned GetLineNumber() const { return lineNumber_; }

 private:
  ClusterConfEntry() = default;

  std::string name_;
  std::vector<DUDAHost> hosts_;
  uint64_t hash_ = 0;
  unsigned lineNumber_ = 0;
};

// conf/tovi-clusters.conf in the install directory.
std::string ClusterConfLocation();

// Reads the clusters file only as far as it is asked to. A "#" begins a comment in the first
// column only.
//
// Used by one thread at a time.
class ClusterConfParser {
 public:
  // Says so on standard output when the file cannot be opened, and then finds nothing.
  explicit ClusterConfParser(const std::string& confFile = ClusterConfLocation());

  std::optional<ClusterConfEntry> GetNextEntry();

  // Both start again from the top. Names are compared ignoring case.
  std::optional<ClusterConfEntry> FindEntry(const std::string& clusterName);
  std::optional<std::string> GetDefaultClusterName();

 private:
  LineReader lines_;
};

// Appends every cluster of the file to `entries`, as the file client's list wants it: a comment
// may be indented, and a file that cannot be opened gives the system's error and no message. The
// lines that give no cluster, comments and empty lines aside, go to `skipped`. So does a line that
// names a cluster of an earlier line again, ignoring case, before its options are handed on: the
// first line of a name is the cluster.
[[nodiscard]] int ReadClusterList(const std::string& confFile,
                                  std::vector<ClusterConfEntry>* entries,
                                  std::vector<SkippedLine>* skipped = nullptr);

}  // namespace tovi::fs
