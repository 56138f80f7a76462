// Takes a file server's answer to one read, as the file client does over a socket: the reply's
// message, then the data that follows it in the frame, into the caller's buffers.
//
//   fid offset (16 bits) | length (32) | cut of the caller's buffers (16) | counted reply | data
//
// Whatever the checksums say, the blocks are also delivered: a server may well compute them over
// damaged data.

#include <sys/uio.h>

#include <cstdlib>
#include <vector>

#include "fs/client/io/read_buffers.h"
#include "fs/common/iov_handler.h"
#include "fs/proto/fileserver.pb.h"
#include "tests/fuzz/fuzz_input.h"

namespace tovi::fs::fuzz {
namespace {

constexpr size_t kMaxBlocks = 9;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const uint64_t fidOffset = input.Take<uint16_t>() % ClusterSize;
  const uint64_t length = input.Take<uint32_t>() % (kMaxBlocks * BlockSize + 1);
  const size_t cut = input.Take<uint16_t>() % (length + 1);
  const std::span<const uint8_t> message = input.TakeCounted();
  const std::span<const uint8_t> socketData = input.Rest();

  ReadFileResponse reply;
  if (!reply.ParseFromArray(message.data(), static_cast<int>(message.size()))) return 0;

  // The caller's buffers, in two pieces of their own, so that the sanitizer sees a write past one.
  std::vector<uint8_t> head(cut), tail(length - cut);
  const iovec callerIov[] = {{head.data(), head.size()}, {tail.data(), tail.size()}};
  IOVHandler out(callerIov);

  ReadFileRequest request;
  ReadBuffers buffers({.fileOffset = fidOffset, .fidOffset = fidOffset, .length = length}, out, 0);
  buffers.PrepareRemote(&request);
  const std::span<const iovec> into = buffers.SetupReadIovCB(reply, socketData.size());
  if (!into.empty()) {
    // The runtime fills the buffers it is given, or fails the call when they are too small.
    if (TotalLength(into) != socketData.size()) std::abort();
    IOVHandler(into).CopyIn(socketData.data(), socketData.size(), 0);
  }
  if (!buffers.Accept(reply)) return 0;
  (void)buffers.Verify(reply);
  (void)buffers.Deliver(reply);
  return 0;
}

}  // namespace tovi::fs::fuzz
