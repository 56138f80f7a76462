// The table server's procedures that take in the files of a bulk load.

#include <algorithm>

#include "fs/proto/dbimport.pb.h"
#include "fs/proto/dbserver.pb.h"
#include "tests/cluster/tables/server/spill_reader.h"
#include "tests/cluster/tables/server/table_services.h"

namespace tovi::fs::test::server {
namespace {

// The status that has a spill written again: in two, if a split key comes with it.
constexpr int kRewriteSpill = EBADFD;

// Marks a file whose rows are in the table, so that a request sent again does not add them twice.
struct Imported : shared::Object {};

// One spill of a request, which is a segment or a bucket.
template <typename Description>
class SpillImport {
 public:
  static constexpr bool kIsBucket = std::is_same_v<Description, ImportBucketRequest>;

  SpillImport(const Call& call, const FidMsg& file, const Description& spill)
      : call_(call), spill_(spill), file_(FileAt(file)) {
    Insist(spill.has_startkey() && spill.has_endkey() && spill.startkey() <= spill.endkey(),
           "a spill's keys are missing or reversed");
  }

  // Sets the status and the split key of `answer`.
  void Run(const Target& target, auto& answer) const {
    if (file_.contents) return answer.set_status(0);
    if (!target.tablet.Holds(spill_.startkey())) return answer.set_status(ERANGE);
    if (const std::optional<std::string> splitKey = BoundWithin(target)) {
      answer.set_splitkey(*splitKey);
      return answer.set_status(kRewriteSpill);
    }
    if (file_.container->cid != target.tablet.fid.cid) return answer.set_status(kRewriteSpill);
    answer.set_status(target.table.discardRows ? 0 : Merge(target));
    if (answer.status() != 0) return;

    file_.contents = std::make_unique<Imported>();
    // Otherwise a test may still want to look at it.
    if (!call_.cluster.tuning.record) call_.store.Truncate(file_);
  }

 private:
  Inode& FileAt(const FidMsg& fid) const {
    try {
      Inode& file = call_.store.InodeWithFid(fid);
      const FileSubType kind = kIsBucket ? FSTRegSortedBucket : FSTRegSpill;
      if (file.type == FTRegular && file.subtype == kind) return file;
    } catch (const Refusal&) {
      // Not the tablet's ESTALE, which the client would take it for.
    }
    throw Violation(EINVAL, "a spill's file is missing, or of another kind");
  }

  // The first key, above the spill's first and up to its last, that it should have ended at.
  std::optional<std::string> BoundWithin(const Target& target) const {
    if (kIsBucket) {
      for (std::string& start : target.table.PartitionsOf(target.tablet)) {
        if (spill_.startkey() < start && start <= spill_.endkey()) return std::move(start);
      }
    }
    if (target.tablet.EndsAtOrBelow(spill_.endkey())) return std::string(target.tablet.endKey);
    return std::nullopt;
  }

  // EINVAL, and no row, when a family has gone.
  int Merge(const Target& target) const {
    const std::string bytes = file_.data.Read(0, file_.size);
    const std::vector<SpilledRow> rows = ReadSpill(bytes, spill_);
    Table& table = target.table;
    const auto fits = [&](const SpilledRow& row) { return table.HasFamiliesOf(row.changes); };
    if (!std::ranges::all_of(rows, fits)) return EINVAL;

    for (const SpilledRow& row : rows) {
      table.Apply(row.key, row.changes);
      table.NoteArrival(call_, target.tablet, row.key, 0);
    }
    table.EndBatch();
    return 0;
  }

  const Call& call_;
  const Description& spill_;
  Inode& file_;
};

// Nothing for a stale tablet.
std::optional<Target> TargetIfThere(const Call& call, const FidMsg& tablet) {
  try {
    return Target::Of(call, tablet, Access::Update);
  } catch (const Refusal& refusal) {
    if (refusal.status != ESTALE) throw;
    return std::nullopt;
  }
}

// A stale tablet is reported for each segment: as the status of the call it would end the load.
void ImportSegments(const Call& call, const ImportSegmentRequest& request,
                    ImportSegmentResponse& reply) {
  Insist(!request.segments().empty(), "an import has no segments");
  const std::optional<Target> target = TargetIfThere(call, request.tablet());
  if (target && !target->table.IsInBulkLoad()) throw Refusal(EOPNOTSUPP);

  const int count = request.segments_size();
  const std::vector<int> scripted =
      target ? target->table.TakeScript(ImportSegmentProc, count) : std::vector<int>(count, ESTALE);
  for (int i = 0; i < count; ++i) {
    const ImportSegment& segment = request.segments(i);
    const SpillImport spill(call, segment.smentry().fid(), segment);
    ImportSegmentStatus& answer = *reply.add_segments();
    answer.set_status(scripted[i]);
    if (scripted[i] == 0) spill.Run(*target, answer);
  }
}

void ImportBucket(const Call& call, const ImportBucketRequest& request,
                  ImportBucketResponse& reply) {
  const Target target = Target::Of(call, request.tablet(), Access::Update);
  if (target.table.IsInBulkLoad()) throw Refusal(EOPNOTSUPP);
  SpillImport(call, request.bucketfid(), request).Run(target, reply);
}

}  // namespace

void RegisterImports(Registry& registry) {
  registry.Serve(ImportSegmentProc, ImportSegments);
  registry.Serve(ImportBucketProc, ImportBucket);
}

}  // namespace tovi::fs::test::server
