// The file server's procedures for file data: chunk FIDs, reads, writes and advice.

#include <sys/shm.h>

#include <algorithm>
#include <map>

#include "fs/proto/fileserver.pb.h"
#include "tests/cluster/services/services.h"

namespace tovi::fs::test::server {
namespace {

// Serves file data: it maps and allocates chunks, and moves blocks between clients and the files
// in the store. A FID is first turned into a Window, which translates its offsets into file
// offsets, so data, size and permissions are those of the whole file even when a chunk is
// addressed. The bytes go through a client's shared memory for a local request and along with the
// RPC for a remote one. A read is cut off at the end of the file, while a write has all its blocks
// checked before the first is stored. Insist holds clients to the protocol; Refusal carries the
// ordinary errors.
constexpr uint64_t kMaxWriteBytes = 512 << 10;
constexpr uint64_t kMaxWriteWireBytes = 128 << 10;
constexpr uint64_t kMaxFileBytes = uint64_t{1} << 62;
constexpr size_t kMaxAttachedPools = 16;

// The part of a file that one FID stands for: its offsets from `first` up to `limit` are the file's
// from `base + first` on.
struct Window {
  // The file offset of a range within the FID, which must not leave the window.
  uint64_t Locate(uint64_t offset, uint64_t count) const {
    // The count is compared with the room that is left instead of being added to the offset, so a
    // huge count cannot wrap round. The subtraction relies on the test of offset <= limit before
    // it. An empty range at the limit passes.
    Insist(offset >= first && offset <= limit && count <= limit - offset,
           "the range leaves the part of the file that its FID holds");
    return base + offset;
  }

  Inode& file;
  uint64_t base = 0;
  uint64_t first = 0;
  uint64_t limit = kMaxFileBytes;
};

// Returns its argument so that it can wrap a lookup. A chunk's FID gets EINVAL, so chunks are
// mapped and allocated only through the file's primary FID.
Inode& RegularFile(Inode& inode) {
  if (inode.type != FTRegular) throw Refusal(inode.type == FTDirectory ? EISDIR : EINVAL);
  return inode;
}

Window WindowOf(Inode& inode) {
  if (inode.type != FTFilelet) {
    // The primary FID of a file with chunks holds only the first kPrimaryBytes; without chunks it
    // holds everything.
    const bool hasChunks = RegularFile(inode).heritage.chunkSize != 0;
    return {.file = inode, .limit = hasChunks ? kPrimaryBytes : kMaxFileBytes};
  }
  const uint64_t chunkSize = inode.parent->heritage.chunkSize;
  // Chunk 0 shares its range with the primary FID, so its window starts where that one ends. If
  // chunks had 1000 bytes and the primary 100, chunk 0 would take offsets 100 to 1000, and offset
  // 50 in chunk 2 would be file offset 2050.
  return {*inode.parent, inode.chunkIndex * chunkSize, inode.chunkIndex == 0 ? kPrimaryBytes : 0,
          chunkSize};
}

// The owner of an open file goes on writing whatever its mode.
void PermitWriting(const Call& call, const Inode& file) {
  if (!call.IsOwnerOf(file)) call.Permit(file, kMayWrite);
}

// A client's page pool. Pools stay attached from call to call; as only the RPC thread comes here,
// none is in use when the next is attached.
std::span<char> AttachPool(int id) {
  static std::map<int, std::span<char>> pools;
  if (const auto found = pools.find(id); found != pools.end()) return found->second;
  // The 17th pool makes room by detaching all 16 at once. The exchange empties the map first, so
  // no span of detached memory stays in it.
  if (pools.size() == kMaxAttachedPools) {
    for (const auto& [oldId, pool] : std::exchange(pools, {})) shmdt(pool.data());
  }

  // It is gone when its process was killed with this request on the way.
  shmid_ds status;
  void* base = shmctl(id, IPC_STAT, &status) == 0 ? shmat(id, nullptr, 0) : nullptr;
  // shmat reports failure as -1, not as null; null here means that shmctl failed already.
  if (!base || base == reinterpret_cast<void*>(-1)) throw Refusal(EINVAL);
  return pools[id] = {static_cast<char*>(base), status.shm_segsz};
}

// The pool that a local request names; empty for a remote one.
template <typename Request>
std::span<char> PoolOf(const Call& call, const Request& request) {
  Insist(request.has_isremote(), "isremote is missing");
  // A local request must name a segment and a remote one must not, so the two flags always differ.
  Insist(request.isremote() != request.has_shmsegid(), "shmSegId and isremote do not agree");
  if (request.isremote()) return {};
  Insist(call.cluster.config.AddressOf(call.node).ip == kLocalIp,
         "a server on another host was sent shared memory");
  Insist(call.data.empty(), "data follows a local request");
  return AttachPool(request.shmsegid());
}

std::span<char> PieceOf(std::span<char> pool, uint64_t offset, uint64_t length) {
  Insist(offset + length <= pool.size(), "a piece lies outside the shared memory");
  return pool.subspan(offset, length);
}

void MapChunks(const Call& call, const GetFidMapRequest& request, GetFidMapResponse& reply) {
  const Inode& file = RegularFile(call.InodeFor(request.primaryfid(), Access::Read));
  // The chunks are sparse, so their number is the last index plus one. With chunks 0 and 3 it is
  // 4, and a request for five from index 1 gets entries for 1, 2 and 3, and eof, as 6 >= 4.
  const uint64_t numChunks = file.chunks.empty() ? 0 : file.chunks.rbegin()->first + 1;
  const uint64_t end = request.chunkindex() + request.nchunks();
  for (uint64_t index = request.chunkindex(); index < std::min(end, numChunks); ++index) {
    FidMsg* fid = reply.add_fid();
    // A cid of 0 marks a hole. Holes need an entry too, since the client finds a chunk by its
    // position after chunkindex.
    fid->set_cid(0);
    if (file.chunks.contains(index)) *fid = file.chunks.at(index)->Fid();
  }
  reply.set_eof(end >= numChunks);
}

void AllocateChunk(const Call& call, const AllocateFidRequest& request,
                   AllocateFidResponse& reply) {
  Inode& file = RegularFile(call.InodeFor(request.primaryfid(), Access::Update));
  const uint64_t chunkSize = file.heritage.chunkSize;
  Insist(chunkSize != 0, "a chunk is asked for in a file without chunks");
  // Dividing avoids the overflow that index * chunkSize could bring. A chunk that passes ends at
  // kMaxFileBytes or below, which leaves file offsets well within 64 bits.
  if (request.chunkindex() >= kMaxFileBytes / chunkSize) throw Refusal(EFBIG);
  PermitWriting(call, file);
  const Inode& chunk = call.store.ChunkOf(file, request.chunkindex());
  *reply.mutable_fid() = chunk.Fid();
  DescribeContainer(call.cluster, *chunk.container, reply.mutable_cinfo());
}

void Advise(const Call& call, const AdviseFileRequest& request, AdviseFileResponse&) {
  // Advice has no effect beyond its checks: the FID must lead to a file or chunk and the range
  // must lie in its window, whose offset is then dropped.
  WindowOf(call.InodeFor(request.fid(), Access::Read)).Locate(request.offset(), request.count());
}

// A client that reads without the file's attributes knows no chunks, and sends file offsets.
Window WindowToRead(const Call& call, const ReadFileRequest& request) {
  Insist(request.has_fid() != request.has_dirfid(), "a read names no file, or two");
  if (request.has_fid()) {
    Inode& inode = call.InodeFor(request.fid(), Access::Read);
    // Window{inode} keeps the default limit, so such a read may go past kPrimaryBytes although the
    // file has chunks.
    return request.needrespattrs() && inode.type == FTRegular ? Window{inode} : WindowOf(inode);
  }
  Inode* inode = &call.InodeFor(request.dirfid(), Access::Read);
  // Search permission is needed on the starting directory and on each one passed, but not on the
  // file: for a/b that is the start and a. Read checks the permission to read the file.
  for (const std::string& name : Split(request.filepath(), '/')) {
    call.Permit(*inode, kMaySearch);
    inode = inode->Child(name);
    if (!inode) throw Refusal(ENOENT);
  }
  return {RegularFile(*inode)};
}

uint32_t MaxCodecOf(const Call& call, const ReadFileRequest& request) {
  Insist(request.has_maxcompressortype() == (call.procedure == FileReadMCProc),
         "maxCompressorType does not go with the procedure");
  // Never below LZF, even when the field is unset, so an ordinary read may be answered with LZF
  // blocks.
  return std::max<uint32_t>(request.maxcompressortype(), FCT_LZF);
}

void Read(const Call& call, const ReadFileRequest& request, ReadFileResponse& reply) {
  const Window window = WindowToRead(call, request);
  const Inode& file = window.file;
  const uint64_t offset = window.Locate(request.offset(), request.count());
  const uint32_t maxCodec = MaxCodecOf(call, request);
  const std::span<char> pool = PoolOf(call, request);
  // Pages are counted for the range asked for, not for what the file has: the client names its
  // pages without knowing where the file ends. The loop may therefore leave the last ones unused.
  const size_t numPages = request.isremote() ? 0 : CutIntoBlocks(offset, request.count()).size();
  Insist(request.shmindex_size() == static_cast<int>(numPages), "not one page for each block");
  call.Permit(file, kMayRead);

  // The inner min keeps the subtraction from wrapping when the read starts past the end. With a
  // size of 100, offset 60 and count 90 give 40 bytes; offset 300 gives 0 bytes and eof.
  const uint64_t count =
      std::min<uint64_t>(request.count(), file.size - std::min(file.size, offset));
  BlockBuffer scratch;
  for (const BlockPart& part : CutIntoBlocks(offset, count)) {
    const BlockImage image = file.data.Get(part, maxCodec, scratch);
    if (request.isremote()) {
      call.replyData.bytes += image.bytes;
    } else {
      // The number of records so far is the index of this block, so the page must be looked up
      // before add_blockinfo.
      const uint64_t page = static_cast<uint32_t>(request.shmindex(reply.blockinfo_size()));
      // Plain bytes keep their place within the page: a part that starts at 100 is put 100 bytes
      // into it. A compressed image goes to the page's start.
      const uint64_t start = page * kBlockBytes + (image.codec == 0 ? part.start : 0);
      const std::span<char> piece = PieceOf(pool, start, image.bytes.size());
      image.bytes.copy(piece.data(), piece.size());
      call.replyData.inSharedMemory.push_back(piece);
    }
    ReadResponseBlockInfo* info = reply.add_blockinfo();
    info->set_length(image.bytes.size());
    info->set_crc(image.checksum);
    info->set_iscompressed(image.codec != 0);
    // LZF is left to the reader's default.
    if (image.codec > FCT_LZF) info->set_compressortype(image.codec);
  }

  reply.set_count(count);
  reply.set_eof(offset + count >= file.size);
  reply.set_isremote(request.isremote());
  if (request.needrespattrs()) {
    file.Describe(reply.mutable_attr());
    *reply.mutable_child() = file.Fid();
  }
  // Only bytes that travel with the reply are sealed, all blocks together, so this must wait until
  // the loop is done. A local read has none.
  if (call.NeedsWireSecurity(file) && !call.replyData.bytes.empty()) {
    reply.set_encryptedlength(call.SealReplyData(reply.mutable_datakey()));
  }
}

// The bytes of each block of a write, wherever they lie.
class WrittenBytes {
 public:
  WrittenBytes(const Call& call, const WriteFileRequest& request, const Inode& file)
      : pool_(PoolOf(call, request)) {
    if (request.isremote()) {
      const Key* key = request.has_datakey() ? &request.datakey() : nullptr;
      // Opened as a whole before any block is cut off, since the records give the lengths of the
      // opened bytes. The size limit applies to those too.
      fromSocket_ = call.OpenData(file, key, request.encryptedlength());
      Insist(fromSocket_.size() <= kMaxWriteWireBytes, "a write has more than 128 KiB of data");
    } else {
      Insist(!request.has_datakey(), "a local write has a key");
    }
  }

  // Must be called once for each record, in order: data from the socket has no marks between
  // blocks. The view may point into this object, which must therefore outlive the block images
  // made from it.
  std::string_view Next(const WriteRequestBlockInfo& info) {
    const std::string_view bytes = pool_.empty() ? NextFromSocket(info) : NextFromPool(info);
    Insist(bytes.size() == info.length(), "a block's data is not as long as its record says");
    return bytes;
  }

  // Also true for a local write, which takes nothing from the socket.
  bool AllTaken() const { return fromSocket_.empty(); }

 private:
  std::string_view NextFromSocket(const WriteRequestBlockInfo& info) {
    // substr stops at the end of the data, so a write that sends too little is caught by the
    // length check in Next.
    const std::string_view bytes = fromSocket_.substr(0, info.length());
    fromSocket_.remove_prefix(bytes.size());
    return bytes;
  }

  std::string_view NextFromPool(const WriteRequestBlockInfo& info) {
    Insist(info.shmiov_size() == 1 || (info.shmiov_size() == 2 && info.iscompressed()),
           "a block has too few or too many pieces");
    if (info.shmiov_size() == 1) return TextOf(info.shmiov(0));
    // The two pieces may lie apart in the pool, but a block image needs its bytes in one run, so
    // they are copied together.
    return joined_.emplace_back(TextOf(info.shmiov(0))).append(TextOf(info.shmiov(1)));
  }

  std::string_view TextOf(const ShmIovec& iov) const {
    const std::span<char> piece = PieceOf(pool_, iov.base(), iov.len());
    return {piece.data(), piece.size()};
  }

  std::span<char> pool_;
  std::string_view fromSocket_;
  // A deque, because adding to it leaves earlier strings where they are; in a vector they could
  // move and the views of short ones would dangle.
  std::deque<std::string> joined_;
};

uint32_t CodecOf(const Call& call, const WriteFileRequest& request) {
  const uint32_t highest = call.procedure == FileWriteMCProc ? FCT_ZLIB : FCT_LZF;
  Insist(request.has_compressortype() && request.compressortype() <= highest,
         "compressorType is missing, or does not go with the procedure");
  // Says only which codec the compressed blocks use; whether a block is compressed stands in its
  // own record. A type below LZF therefore counts as LZF.
  return std::max<uint32_t>(request.compressortype(), FCT_LZF);
}

BlockImage CheckBlock(const Call& call, const BlockPart& part, const BlockImage& image) {
  // Plain bytes must fill their part exactly. A compressed image can only stand for a whole block,
  // and may not be longer than one.
  Insist(image.codec == 0 ? image.bytes.size() == part.length
                          : part.IsWhole() && image.bytes.size() <= kBlockBytes,
         "a block's length does not fit its place");
  // The checksum also depends on where the bytes start in the block, so the right bytes at the
  // wrong place fail as well.
  if (Checksum(image.bytes, part.start) != image.checksum) {
    throw Violation(EBADE, "the checksum of block " + ToText(part.block) + " is wrong");
  }
  // The expanded bytes are dropped; expanding serves only to try the image out.
  if (image.codec != 0 && call.cluster.tuning.record) {
    BlockBuffer scratch;
    image.Expand(scratch);
  }
  return image;
}

// The attributes of a chunk are its file's, but for those that a client must not take from here.
void DescribeWritten(const Inode& inode, const Window& window, AttrMsg* attr) {
  window.file.Describe(attr);
  attr->set_type(inode.type);
  // The part of the file within this window. With chunks of 1000 bytes and a file of 2300, chunk 1
  // reports 1000 and chunk 2 reports 300. Write raises the file's size first, so it cannot be
  // below the base here.
  attr->set_size(std::min(window.file.size - window.base, window.limit));
  attr->set_nblocks((attr->size() + kBlockBytes - 1) / kBlockBytes);
}

void Write(const Call& call, const WriteFileRequest& request, WriteFileResponse& reply) {
  Inode& inode = call.InodeFor(request.fid(), Access::Update);
  const Window window = WindowOf(inode);
  Inode& file = window.file;
  const uint64_t offset = window.Locate(request.offset(), request.count());
  Insist(request.count() > 0 && request.count() <= kMaxWriteBytes, "a write is empty or too long");
  const std::vector<BlockPart> parts = CutIntoBlocks(offset, request.count());
  Insist(request.blockinfo_size() == std::ssize(parts), "not one record for each block");
  const uint32_t codec = CodecOf(call, request);
  PermitWriting(call, file);

  WrittenBytes bytes(call, request, file);
  std::vector<BlockImage> images;
  images.reserve(parts.size());
  for (const WriteRequestBlockInfo& info : request.blockinfo()) {
    const BlockImage image{bytes.Next(info), info.iscompressed() ? codec : 0, info.crc()};
    // Before the push, images.size() is the index of this block's part. Since nothing is stored in
    // this loop, a bad checksum in the last block leaves the file unchanged.
    images.push_back(CheckBlock(call, parts[images.size()], image));
  }
  Insist(bytes.AllTaken(), "a write has more data than its blocks take");

  // With discardWrites only the data is dropped: size, times and reply are those of a normal
  // write.
  for (size_t i = 0; i < parts.size() && !call.cluster.tuning.discardWrites; ++i) {
    file.data.Put(parts[i], images[i], call.creds.uid());
  }
  // A write inside the file must not shrink it: at a size of 5000, 500 bytes at 1000 leave 5000,
  // while 500 at 4900 make it 5400.
  file.size = std::max(file.size, offset + request.count());
  file.Touch();
  reply.set_count(request.count());
  if (request.needrespattrs()) DescribeWritten(inode, window, reply.mutable_postopattr());
}

}  // namespace

void RegisterFileIo(Registry& registry) {
  registry.Serve(GetFidMapProc, MapChunks);
  registry.Serve(AllocateFidProc, AllocateChunk);
  registry.Serve(AdviseFileProc, Advise);
  registry.Serve(FileReadProc, Read);
  // Each MC procedure shares its handler with the plain one; MaxCodecOf and CodecOf tell them
  // apart by call.procedure.
  registry.Serve(FileReadMCProc, Read);
  registry.Serve(FileWriteProc, Write);
  registry.Serve(FileWriteMCProc, Write);
}

}  // namespace tovi::fs::test::server
