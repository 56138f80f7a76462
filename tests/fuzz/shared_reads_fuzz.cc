// Takes a local file server's answers to one read, as the file client does: the server writes the
// blocks into the pool pages that the request names, and its reply says how long each is and
// whether it is compressed. A try may also go by the socket, or the server may send data there
// all the same, and a second or third try follows a checksum failure, as the reader does.
//
//   fid offset (16 bits) | length (32) | one byte for each block of the caller's buffers | tries
//
// Each block's buffer is a heap buffer of its own (0), a pool page (1), or a heap buffer cut in
// two (2). A try is
//
//   flags (8: local, data on the socket) | counted reply | counted socket data | 8 KiB a page
//
// The caller's buffers lie between guards that nothing may write, and a block that was not
// compressed must arrive as the server wrote it.

#include <sys/uio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "fs/client/io/read_buffers.h"
#include "fs/client/io/shmem.h"
#include "fs/common/iov_handler.h"
#include "fs/proto/fileserver.pb.h"
#include "tests/fuzz/fuzz_input.h"

namespace tovi::fs::fuzz {
namespace {

constexpr size_t kMaxBlocks = 9;
constexpr int kMaxTries = 3;
// Enough for the caller's pages and for staging, with some to spare.
constexpr int kPoolPages = 4 * kMaxBlocks;
constexpr size_t kGuardLen = 100;
constexpr uint8_t kGuardByte = 0xA5;

enum Flag : uint8_t { kLocal = 1, kSocketData = 2 };

void InitPool() {
  if (shmem->Init(kPoolPages, 0) != 0 || shmem->NumFreePages() != kPoolPages) std::abort();
}

// The caller's buffers for the read's range, with a guard before and after.
class CallerBuffers {
 public:
  CallerBuffers(const Extent& extent, FuzzInput& input) {
    AddHeap(kGuardLen);
    for (size_t done = 0; done < extent.length;) {
      const size_t length = LengthWithin(BlockSize, extent.fidOffset + done, extent.length - done);
      const uint8_t kind = input.Take<uint8_t>();
      if (kind % 3 == 1) {
        AddPoolPage(length);
      } else if (kind % 3 == 2 && length > 1) {
        const size_t cut = 1 + kind / 3 % (length - 1);
        AddHeap(cut);
        AddHeap(length - cut);
      } else {
        AddHeap(length);
      }
      done += length;
    }
    AddHeap(kGuardLen);
    for (const iovec& v : iov_) std::memset(v.iov_base, kGuardByte, v.iov_len);
  }
  CallerBuffers(const CallerBuffers&) = delete;
  CallerBuffers& operator=(const CallerBuffers&) = delete;
  ~CallerBuffers() {
    for (void* page : poolPages_) shmem->FreePage(page);
  }

  std::span<const iovec> Iov() const { return iov_; }

  void CheckGuards(size_t rangeLength) {
    IOVHandler all(iov_);
    std::vector<uint8_t> bytes(all.TotalLen());
    all.CopyOut(bytes.data(), bytes.size(), 0);
    const auto isGuard = [](uint8_t b) { return b == kGuardByte; };
    if (!std::all_of(bytes.begin(), bytes.begin() + kGuardLen, isGuard) ||
        !std::all_of(bytes.begin() + kGuardLen + rangeLength, bytes.end(), isGuard)) {
      std::abort();
    }
  }

 private:
  void AddHeap(size_t length) {
    heap_.push_back(std::make_unique<uint8_t[]>(length));
    iov_.push_back({heap_.back().get(), length});
  }
  void AddPoolPage(size_t length) {
    void* page = shmem->AllocPage();
    if (page == nullptr) std::abort();
    poolPages_.push_back(page);
    iov_.push_back({page, length});
  }

  std::vector<std::unique_ptr<uint8_t[]>> heap_;
  std::vector<void*> poolPages_;
  std::vector<iovec> iov_;
};

// What the server does with the pages that the request names: checks that they are pages of the
// pool, one for each block and none twice, and fills them.
std::vector<uint8_t*> WritePages(const ReadFileRequest& request, size_t numBlocks,
                                 FuzzInput& input) {
  if (request.shmsegid() != shmem->GetShmid() ||
      static_cast<size_t>(request.shmindex_size()) != numBlocks) {
    std::abort();
  }
  std::vector<uint8_t*> pages;
  std::set<uint32_t> seen;
  for (const uint32_t index : request.shmindex()) {
    if (index >= static_cast<uint32_t>(shmem->TotalPages()) || !seen.insert(index).second) {
      std::abort();
    }
    uint8_t* page = shmem->GetShmBase() + size_t{index} * BlockSize;
    const std::span<const uint8_t> bytes = input.TakeBytes(BlockSize);
    std::memcpy(page, bytes.data(), bytes.size());
    std::memset(page + bytes.size(), 0, BlockSize - bytes.size());
    pages.push_back(page);
  }
  return pages;
}

// A block that came uncompressed into a named page must reach the caller unchanged.
void CheckPlainBlocks(const Extent& extent, const ReadFileResponse& reply,
                      const std::vector<uint8_t*>& pages, std::span<const iovec> callerIov) {
  IOVHandler out(callerIov);
  size_t done = 0;
  for (size_t k = 0; done < reply.count(); ++k) {
    const uint64_t offset = extent.fidOffset + done;
    const size_t length = LengthWithin(BlockSize, offset, reply.count() - done);
    if (!reply.blockinfo(static_cast<int>(k)).iscompressed()) {
      std::vector<uint8_t> got(length);
      out.CopyOut(got.data(), length, kGuardLen + done);
      if (std::memcmp(got.data(), pages[k] + offset % BlockSize, length) != 0) std::abort();
    }
    done += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (InitPool(), true);
  (void)ready;

  FuzzInput input(data, size);
  const uint64_t fidOffset = input.Take<uint16_t>() % ClusterSize;
  const Extent extent{.fileOffset = fidOffset,
                      .fidOffset = fidOffset,
                      .length = input.Take<uint32_t>() % (kMaxBlocks * BlockSize + 1)};
  {
    CallerBuffers caller(extent, input);
    IOVHandler out(caller.Iov());
    ReadBuffers buffers(extent, out, kGuardLen);
    ReadFileRequest request;
    ReadFileResponse reply;

    bool accepted = false;
    bool viaPool = false;
    std::vector<uint8_t*> pages;
    for (int tries = 0; tries < kMaxTries && !accepted && !input.Rest().empty(); ++tries) {
      const uint8_t flags = input.Take<uint8_t>();
      const std::span<const uint8_t> message = input.TakeCounted();
      const std::span<const uint8_t> socketData = input.TakeCounted();

      viaPool = (flags & kLocal) != 0 && buffers.PrepareLocal(/*useCallerPages=*/true, &request);
      if (!viaPool) buffers.PrepareRemote(&request);
      pages = viaPool ? WritePages(request, NumBlocks(fidOffset, extent.length), input)
                      : std::vector<uint8_t*>{};

      reply.Clear();
      if (!reply.ParseFromArray(message.data(), static_cast<int>(message.size()))) continue;
      if ((flags & kSocketData) != 0 || !viaPool) {
        const std::span<const iovec> into = buffers.SetupReadIovCB(reply, socketData.size());
        if (!into.empty()) {
          if (TotalLength(into) != socketData.size()) std::abort();
          IOVHandler(into).CopyIn(socketData.data(), socketData.size(), 0);
        }
        viaPool = false;
      }
      accepted = buffers.Accept(reply) && !buffers.Verify(reply);
    }

    if (accepted && buffers.Deliver(reply) && viaPool) {
      CheckPlainBlocks(extent, reply, pages, caller.Iov());
    }
    caller.CheckGuards(extent.length);
  }
  // Every page goes back when the read is over.
  if (shmem->NumFreePages() != kPoolPages) std::abort();
  return 0;
}

}  // namespace tovi::fs::fuzz
