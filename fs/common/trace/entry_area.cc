#include "fs/common/trace/entry_area.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tovi::fs {

bool EntryArea::Allocate(uint32_t size) {
  bytes_.reset(new (std::nothrow) std::byte[size]);
  size_ = Allocated() ? size : 0;
  Clear();
  return Allocated();
}

void EntryArea::Append(TraceEntry& entry) {
  entry.prevEntry = offsets_.prev;
  entry.nextEntry = static_cast<uint32_t>(offsets_.current + entry.StoredBytes());
  std::memcpy(&bytes_[offsets_.current], &entry, entry.StoredBytes());
  offsets_.prev = offsets_.current;
  offsets_.current = entry.nextEntry;
}

bool EntryArea::WalkOldestFirst(const Visitor& visit) const {
  TraceEntry entry;
  for (uint32_t offset = 0; offset < offsets_.current; offset = entry.nextEntry) {
    if (!Read(offset, entry)) return false;
    if (!visit(entry)) break;
  }
  return true;
}

bool EntryArea::WalkNewestFirst(const Visitor& visit) const {
  bool goOn = true;
  const Visitor visitUntilStopped = [&](const TraceEntry& entry) { return goOn = visit(entry); };
  if (offsets_.prev < offsets_.current && !WalkBackFrom(offsets_.prev, visitUntilStopped)) {
    return false;
  }
  return !goOn || offsets_.lastEntry == 0 || WalkBackFrom(offsets_.lastEntry, visit);
}

bool EntryArea::WalkBackFrom(uint32_t offset, const Visitor& visit) const {
  TraceEntry entry;
  while (Read(offset, entry)) {
    if (!visit(entry) || offset == 0) return true;
    offset = entry.prevEntry;
  }
  return false;
}

// Accepts only an entry that lies within the area and whose links lead away from it, so every walk
// ends.
bool EntryArea::Read(uint32_t offset, TraceEntry& entry) const {
  if (offset + TraceEntry::kHeadBytes > size_) return false;
  // Some types imply their words whatever `length` says, so take as many as any entry can have.
  entry = {};
  std::memcpy(&entry, &bytes_[offset], std::min<size_t>(sizeof(entry), size_ - offset));
  return entry.nextEntry >= offset + entry.StoredBytes() && entry.nextEntry <= size_ &&
         (offset == 0 || entry.prevEntry < offset);
}

}  // namespace tovi::fs
