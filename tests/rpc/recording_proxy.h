#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fs/common/unique_fd.h"

namespace tovi::fs::test {

// Stands between the runtime and a server on loopback, passes on what each says, and keeps a copy.
// It can also say a frame of the client's again.
//
// Thread-safe.
class RecordingProxy {
 public:
  enum class Pace : uint8_t {
    AsItComes,
    // One byte to a write, so that the receiver gets frames in many small pieces.
    ByteByByte,
    // What comes within a few milliseconds goes on in one write, so that frames share a read.
    Batched,
  };

  explicit RecordingProxy(uint16_t serverPort, Pace pace = Pace::AsItComes);
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;
  ~RecordingProxy();

  uint16_t Port() const { return port_; }
  size_t NumConnections();
  // All that either side has said, on every connection.
  std::string Everything();
  // The frames that the client sent on a connection, by their length fields.
  std::vector<std::string> ClientFrames(size_t connection);
  // Sends the server one more copy of a frame of the client's.
  void Replay(size_t connection, size_t frame);
  // The server has closed the connection.
  bool ServerClosed(size_t connection);

 private:
  struct Pair {
    UniqueFd client;
    UniqueFd server;
    std::string fromClient;
    std::string fromServer;
    std::string toInject;
    // Held back, to be sent in one write with what follows.
    std::string toClient;
    std::string toServer;
    bool serverClosed = false;
    bool clientClosed = false;
  };

  void Run();
  void Accept();
  bool Forward(Pair& pair, bool fromClient);
  bool Send(int fd, std::string_view bytes) const;
  void Flush(Pair& pair);

  const uint16_t serverPort_;
  const Pace pace_;
  uint16_t port_ = 0;
  UniqueFd listener_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tovi::fs::test
