// Pins the schemas to literal bytes. A round trip passes whatever a schema says; these cases fail
// when a field's number, width, packing, label or default is no longer what our peers expect.

#include <functional>
#include <source_location>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/proto/cli.pb.h"
#include "fs/proto/clusterconfig.pb.h"
#include "fs/proto/clustermetrics.pb.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/dbdiagnostics.pb.h"
#include "fs/proto/dbfilters.pb.h"
#include "fs/proto/dbimport.pb.h"
#include "fs/proto/dbreplica.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/dbspill.pb.h"
#include "fs/proto/dbtablet.pb.h"
#include "fs/proto/duda.pb.h"
#include "fs/proto/duda_config.pb.h"
#include "fs/proto/duda_container.pb.h"
#include "fs/proto/duda_heartbeat.pb.h"
#include "fs/proto/duda_security.pb.h"
#include "fs/proto/duda_snapshot.pb.h"
#include "fs/proto/error.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/fileserver_container.pb.h"
#include "fs/proto/fileserver_diagnostics.pb.h"
#include "fs/proto/kvstore.pb.h"
#include "fs/proto/kvstore_ops.pb.h"
#include "fs/proto/metrics.pb.h"
#include "fs/proto/replication_op.pb.h"
#include "fs/proto/resync_record.pb.h"
#include "fs/proto/rpcadminserver.pb.h"
#include "fs/proto/rpcheader.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/proto/volumedump.pb.h"

namespace tovi::fs {
namespace {

// "08 E8 07" as three bytes.
std::string Bytes(const std::string& hex) {
  // Hex tokens are split at white space, so an empty string gives an empty message. Reading stops
  // quietly at the first token that is not hex, which would shorten the expected bytes.
  std::istringstream in(hex);
  std::string bytes;
  // The target is an unsigned because extracting into a char would take one character, '0', and
  // not the number 0x08. The cast keeps the low eight bits, so each token must stay within FF.
  for (unsigned byte = 0; in >> std::hex >> byte;) bytes.push_back(static_cast<char>(byte));
  return bytes;
}

using Where = std::source_location;

// One row of the table. The check is only stored when the table is built, and runs inside the
// test, where a failed EXPECT has a test to belong to.
struct Case {
  // Taken by a default argument, which is evaluated where the row calls Writes, Reads or
  // Incomplete, so it names the row and not the helper.
  Where where;
  std::function<void()> check;
};

// The message that `fill` makes is written as exactly these bytes.
template <typename Message>
Case Writes(const char* hex, void (*fill)(Message&), Where where = Where::current()) {
  // The closure keeps the pointers, not copies of the text. That holds because rows pass string
  // literals and lambdas without captures, which live as long as the program. Message cannot be
  // deduced from a generic lambda, so each row names it.
  return {where, [=] {
            Message message;
            fill(message);
            // Partial serialization does not look for required fields, so a `fill` that forgets
            // one is caught here.
            EXPECT_TRUE(message.IsInitialized());
            EXPECT_EQ(message.SerializePartialAsString(), Bytes(hex));
          }};
}

// These bytes are a complete message, of which `holds` is true.
template <typename Message>
Case Reads(const char* hex, bool (*holds)(const Message&), Where where = Where::current()) {
  return {where, [=] {
            Message message;
            // Partial parsing accepts a message that lacks required fields. Malformed bytes
            // therefore fail here, and a missing field fails on the next line.
            EXPECT_TRUE(message.ParsePartialFromString(Bytes(hex)));
            EXPECT_TRUE(message.IsInitialized());
            EXPECT_TRUE(holds(message));
          }};
}

// These bytes are well formed, but a required field is missing from them.
template <typename Message>
Case Incomplete(const char* hex, Where where = Where::current()) {
  // The parse has to succeed first; otherwise a typing error in the hex would pass for a missing
  // field.
  return {where, [=] {
            Message message;
            EXPECT_TRUE(message.ParsePartialFromString(Bytes(hex)));
            EXPECT_FALSE(message.IsInitialized());
          }};
}

// clang-format off
const std::vector<Case> kCases = {
    // Security and the RPC layer.
    Writes<CredentialsMsg>("08 E8 07 10 E8 07 10 1B", [](auto& m) {
      // 1000 is E8 07 as a varint: 0x68 with the continuation bit, then 7 × 128. Each gid has its
      // own tag 10, so the list is not packed; packed, it would be one tag 12 with a length.
      m.set_uid(1000);
      m.add_gids(1000);
      m.add_gids(27);
    }),
    Writes<TicketDescriptor>("08 01", [](auto& m) { m.set_keytype(ServerKey); }),
    Incomplete<AclEntry>("10 07"),
    Writes<RpcHeader>(
        "08 01 15 E8 03 00 00 1D 11 00 1C 00 20 01 28 01 30 01 38 9C 2C 50 81 80 80 50 60 01",
        [](auto& m) {
      // Tags 15 and 1D have wire type 5, so epoch and program_proc are four bytes, lowest first:
      // 1000 is E8 03 00 00. The remaining fields are varints, such as port 5660 as 9C 2C.
      m.set_version(1);
      m.set_epoch(1000);
      // The program fills the upper 16 bits and the procedure the lower. The bytes 11 00 1C 00
      // read back as 0x001C0011, program 0x1C and procedure 0x11.
      m.set_program_proc(FileServerProgramId << 16 | ReadlinkProc);
      m.set_sequence(1);
      m.set_callid(1);
      m.set_request(true);
      m.set_port(5660);
      m.add_ipaddr(0x0A000001);
      m.set_connid(1);
    }),
    Incomplete<RpcHeader>("15 E8 03 00 00 1D 11 00 1C 00 20 01 28 01 30 01"),  // no version
    Writes<RpcConnectionInfo>("09 01 00 00 00 00 00 00 00", [](auto& m) { m.set_binding(1); }),
    Incomplete<RemoveBindingRequest>(""),

    // Shared records.
    Writes<FidMsg>("08 FF FF FF FF 0F 10 10 18 02", [](auto& m) {
      // The largest 32-bit value takes five bytes because the field is unsigned. As an int32 it
      // would be -1, which is sign-extended and takes ten.
      m.set_cid(0xFFFFFFFF);
      m.set_cinum(16);
      m.set_uniq(2);
    }),
    Writes<IPAddress>("08 81 82 A0 85 FC FF FF FF FF 01", [](auto& m) {
      // With its top bit set this address is negative as an int32, so it is extended to 64 bits
      // and written in ten bytes. An unsigned field would need five.
      m.set_host(static_cast<int32_t>(0xC0A80101));
    }),
    Reads<Server>("", [](auto& m) { return m.syncreplica() && m.state() == Server::VALID; }),
    Reads<AttrMsg>("10 0D", [](auto& m) { return !m.has_type() && m.type() == FTRegular; }),
    Incomplete<AttrMsg>("72 02 08 01"),  // an mtime without its fraction
    Reads<SetattrMsg>("", [](auto& m) { return m.setserverctime() && m.cancompress(); }),
    Reads<ToviClusterDefaults>("", [](auto& m) {
      return m.clusterrootname() == "tovi.cluster.root" && m.mirrortimeskewtolerancesec() == 3600;
    }),
    Writes<FieldVal>("18 FF FF FF FF 0F", [](auto& m) { m.set_valsignedinteger32(0xFFFFFFFF); }),
    Writes<ServiceData>("21 00 00 00 00 00 00 F8 3F", [](auto& m) { m.set_memory(1.5); }),

    // What a client asks of the DUDA.
    Writes<duda::ContainerLookupRequest>("08 05 08 07", [](auto& m) {
      m.add_containerid(5);
      m.add_containerid(7);
    }),
    Reads<duda::ContainerLookupResponse>("", [](auto& m) { return m.status() == 0; }),
    Reads<duda::ContainerOnFileServerFailRequest>("F8 01 01", [](auto& m) {
      // The tag F8 01 is 248, or 31 × 8 + 0: field 31 as a varint. Only one bool is in the bytes,
      // so at least one of the two answers comes from a default.
      return m.skiphbcheck() && m.version2();
    }),
    Reads<duda::VolumeProperties>("", [](auto& m) {
      // The mode is octal. The policy is not in the bytes either, so its accessor returns the
      // default instance, whose own default is three replicas.
      return m.rootdirperms() == 0755 && m.replicationpolicy().numreplicas() == 3;
    }),
    Reads<duda::SnapshotInfo>("", [](auto& m) { return m.snapshotinprogress(); }),
    Writes<duda::ClusterInfoResponse>("99 01 00 00 00 00 00 00 E0 3F", [](auto& m) {
      // The tag 99 01 is 153, or 19 × 8 + 1: field 19 in eight bytes. A float would have wire type
      // 5 and four bytes.
      m.set_clustercpuused(0.5);
    }),

    // Files.
    Incomplete<GetattrResponse>("12 00"),
    Reads<DirConnectResponse>("", [](auto& m) { return m.status() == 0; }),
    Writes<ReadFileRequest>("10 01 18 02 30 05 30 06", [](auto& m) {
      m.set_offset(1);
      m.set_count(2);
      m.add_shmindex(5);
      m.add_shmindex(6);
    }),
    // A write has its offset and count the other way round.
    Writes<WriteFileRequest>("10 02 18 01 6A 08 08 03 20 E1 C4 8D 83 08", [](auto& m) {
      // Fields are written by number, not in the order they are set: count, field 2, comes out
      // ahead of offset, field 3.
      m.set_offset(1);
      m.set_count(2);
      auto* block = m.add_blockinfo();
      block->set_length(3);
      // The top bit is set, yet the value takes five bytes, E1 C4 8D 83 08, so the checksum is
      // unsigned. With the length it makes the 8 bytes announced after tag 6A.
      block->set_crc(0x80636261);
    }),
    Reads<SnapVolumeV2Request>("", [](auto& m) { return m.matchfeaturelist(); }),

    // Key-value stores.
    Writes<KvStoreKey>("08 03 22 02 00 FF", [](auto& m) {
      m.set_type(VarKey);
      // A zero byte and a byte that is not valid UTF-8 must both survive, so the key goes in as a
      // counted string and not as a C string.
      m.set_varkey(Bytes("00 FF"));
    }),
    Incomplete<KvstoreScanResponse>("20 01"),
    Reads<DeleteAsyncEntry>("", [](auto& m) { return m.flags() == DeleteTypeMe && m.delay(); }),

    // Tables.
    Writes<PutResponse>("08 00 12 0C 00 22 FF FF FF FF FF FF FF FF FF 01", [](auto& m) {
      // A field set to its zero value is still present, and is written as 08 00.
      m.set_status(0);
      // Packed: one tag 12, then the length 0C. The twelve bytes are one for 0, one for 34 (22)
      // and ten for -1.
      for (int status : {0, 34, -1}) m.add_row_status(status);
    }),
    Incomplete<PutResponse>("12 01 00"),
    Writes<IncrementRequest>("2A 0B 01 FF FF FF FF FF FF FF FF FF 01", [](auto& m) {
      // Packed into 0B, eleven bytes: one for 1 and ten for -1, which shows that the amounts are
      // signed without zigzag.
      m.add_amount(1);
      m.add_amount(-1);
    }),
    Reads<RowConstraint>("", [](auto& m) { return m.maxversions() == 1; }),
    Incomplete<GetResponse>(""),
    Reads<ScanResponse>("52 00", [](auto& m) { return m.status() == 0 && m.has_scankey(); }),
    Reads<TabletLookupRequest>("", [](auto& m) { return m.lookupabove(); }),
    Reads<TabletCompactRequest>("", [](auto& m) { return m.type() == ForcedCompactionDefault; }),
    Writes<SpillMapEntry>("65 01 00 00 00", [](auto& m) { m.set_bloomoffset(1); }),
    Incomplete<ImportSegmentResponse>("08 00 12 00"),  // a spill without its status
    Writes<TimestampsFilterProto>("0A 03 01 AC 02", [](auto& m) {
      // Packed into three bytes, one for 1 and two for 300, which is AC 02: 44 + 2 × 128.
      m.add_timestamps(1);
      m.add_timestamps(300);
    }),
    Writes<RandomRowFilterProto>("0D 00 00 00 3F", [](auto& m) { m.set_chance(0.5); }),

    // Table replication and diagnostics.
    Writes<TableReplicaStatus>("08 01 5A 03 08 F2 07", [](auto& m) {
      m.set_replicaidx(1);
      m.add_eerrors()->set_ecode(ErrReplicaTableNotFound);
    }),
    // The only request for replicas that does not begin with the table.
    Writes<TableReplicaStatsRequest>("08 05 12 00", [](auto& m) {
      m.set_cid(5);
      // Asking for the mutable message is enough to make it present, so it is written with length
      // zero, as 12 00.
      m.mutable_tablefid();
    }),
    Reads<TableReplicaListResponse>("", [](auto& m) { return m.status() == 0; }),
    Writes<ExtendedError>("18 FF FF FF FF FF FF FF FF FF 01", [](auto& m) { m.set_ehost(-1); }),
    Reads<DBInternalDefaults>("", [](auto& m) {
      return m.tabletkeyforpmap() == "pmap." && m.replpatheos() == "repl.pati";
    }),

    // Administration of file servers.
    Reads<ContainerCreateRequest>("", [](auto& m) {
      return m.repltype() == CASCADE && m.needsconfirm();
    }),
    Incomplete<ContainerCreateResponse>(""),
    Writes<FsNullProcResponse>("08 FF FF FF FF 0F", [](auto& m) { m.set_status(0xFFFFFFFF); }),

    // What file servers and administrators ask of the DUDA.
    Writes<duda::DbNodeStats>("0A 03 01 AC 02", [](auto& m) {
      m.add_durations(1);
      m.add_durations(300);
    }),
    // The counts are 64 bits wide.
    Writes<duda::DbNodeStats>("12 06 01 80 80 80 80 10 1A 01 02 22 01 03", [](auto& m) {
      m.add_putscount(1);
      // 2^32 is the smallest value that 32 bits cannot hold: in a narrower field it would become 0
      // and be written as a single 00.
      m.add_putscount(uint64_t{1} << 32);
      m.add_getscount(2);
      m.add_scanscount(3);
    }),
    Writes<duda::FileServerHeartbeatStats>("80 03 FF FF FF FF FF FF FF FF FF 01", [](auto& m) {
      m.set_numcontainers(-1);
    }),
    Incomplete<duda::FileServerHeartbeatResponse>("1A 00"),  // a command without its work
    Reads<duda::ContainerCreateRequest>("", [](auto& m) { return m.numcontainers() == 1; }),
    Reads<duda::ChangeLogLevelRequest>("", [](auto& m) { return m.classname() == "root"; }),
    Incomplete<duda::DUDAConfigRequest>("10 01"),
    Writes<duda::SnapshotCreateDoneRequest>("18 FF FF FF FF FF FF FF FF FF 01", [](auto& m) {
      m.set_snapcreatestatus(-1);
    }),
    // A policy's id is unsigned, its volumes' ids are not, and they are not packed.
    Writes<duda::Policy>("08 FF FF FF FF 0F 28 FF FF FF FF FF FF FF FF FF 01", [](auto& m) {
      m.set_policyid(0xFFFFFFFF);
      // One element is enough to tell: tag 28 is a plain varint of field 5, where a packed list
      // would begin with 2A and a length.
      m.add_volumeid(-1);
    }),
    Writes<duda::GetClusterTicketResp>("08 FF FF FF FF FF FF FF FF FF 01", [](auto& m) {
      m.set_status(-1);
    }),
    Incomplete<duda::DayMetrics>("12 05 08 01 4A 01 61"),  // a whole snapshot, but no date
    Writes<duda::DiskBalancerMetrics>("10 80 80 80 80 10", [](auto& m) {
      // The value needs the 33rd bit, so a field narrowed to 32 bits would write 10 00 instead.
      m.set_nummbmoved(uint64_t{1} << 32);
    }),

    // Replication between file servers, and metrics.
    Incomplete<ReplicationOpRequest>("22 00"),  // a write without a header
    Reads<ResyncRecord>("", [](auto& m) { return m.isorphanlistnew(); }),
    Reads<GetVolumeDumpHeaderRequest>("", [](auto& m) { return m.maxcount() == 100; }),
    Writes<clustermetrics::TaskAttemptMetric>("19 00 00 00 00 00 00 E0 3F", [](auto& m) {
      m.set_progresspercent(0.5);
    }),
    Incomplete<clustermetrics::Metric>("42 03 0A 01 61"),  // an OtherMetric without its group
};
// clang-format on

TEST(Schemas, MatchLiteralEncodings) {
  // The checks are EXPECTs, so a failing row does not stop the rows after it, and one run shows
  // every schema that changed.
  for (const Case& row : kCases) {
    // Lives for one turn of the loop. Failures inside the check are reported at a line of the
    // shared helper; the trace adds the line of the row.
    testing::ScopedTrace trace(row.where.file_name(), static_cast<int>(row.where.line()), "case");
    row.check();
  }
}

}  // namespace
}  // namespace tovi::fs
