/*
 * Holds a cluster's DUDAs and the index of the one in use, with dudaMtx_ guarding both. A request
 * takes a Position from CurrentDuda and gives it back to MoveToNextDuda or SetLastGoodDUDA, so
 * that the list can tell a fresh report from a stale one.
 */
#include "fs/client/location/duda_list.h"

#include <utility>

#include "fs/client/location/shuffle_random.h"
#include "fs/client/process/settings.h"

namespace tovi::fs {

void DudaList::Assign(std::vector<RpcBinding*> dudas) {
  if (dudas.size() > DudaTabSz) dudas.resize(DudaTabSz);

  const std::lock_guard lock(dudaMtx_);
  dudaBinding_ = std::move(dudas);
  curDuda_ = 0;
  lastGoodDUDA_ = 0;
  allDudaServersChecked_ = false;
}

void DudaList::AssignShuffled(std::vector<RpcBinding*> dudas) {
  if (dudas.size() > DudaTabSz) dudas.resize(DudaTabSz);

  ShuffleRandom random;
  // In the body i is at least 2, so the bound i - 1 is not 0, by which Below would divide.
  for (size_t i = dudas.size(); i-- > 2;) std::swap(dudas[i], dudas[random.Below(i - 1)]);
  if (dudas.size() >= 2 && random.Below(2) == 0) std::swap(dudas[0], dudas[1]);
  Assign(std::move(dudas));
}

DudaList::Position DudaList::CurrentDuda() {
  const std::lock_guard lock(dudaMtx_);
  if (dudaBinding_.empty()) return {};
  return {curDuda_, dudaBinding_[curDuda_]};
}

bool DudaList::MoveToNextDuda(Position* position) {
  const std::lock_guard lock(dudaMtx_);
  // With a stale index the caller just picks up the DUDA that another thread moved to. Of three
  // DUDAs with 0 the last good one, failures at 0, 1 and 2 set the flag at the third. The list
  // must not be empty.
  if (position->index == curDuda_) {
    curDuda_ = (curDuda_ + 1) % dudaBinding_.size();
    if (curDuda_ == lastGoodDUDA_) allDudaServersChecked_ = true;
  }
  *position = {curDuda_, dudaBinding_[curDuda_]};
  return allDudaServersChecked_;
}

void DudaList::SetLastGoodDUDA(const Position& position) {
  const std::lock_guard lock(dudaMtx_);
  if (position.index == lastGoodDUDA_) return;
  lastGoodDUDA_ = position.index;
  allDudaServersChecked_ = false;
}

void DudaList::SetHardMountUnlessDisabled() {
  if (!disableHardMount) SetHardMount();
}

}  // namespace tovi::fs
