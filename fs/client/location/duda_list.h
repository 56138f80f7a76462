#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace tovi::fs {

class RpcBinding;

// The DUDAs of one cluster, the one that requests go to now, and whether they go on without end.
//
// Thread-safe. Threads that fail at the same DUDA move the list on only once.
class DudaList {
 public:
  static constexpr size_t DudaTabSz = 7;

  // One request's idea of the current DUDA.
  struct Position {
    size_t index = 0;
    // Null if the list is empty.
    RpcBinding* binding = nullptr;
  };

  // Keeps the first DudaTabSz, and starts afresh at the first. Not while a request is under way.
  void Assign(std::vector<RpcBinding*> dudas);
  // The same, but in an order of its own, so that clients spread over the DUDAs.
  void AssignShuffled(std::vector<RpcBinding*> dudas);

  Position CurrentDuda();
  // Leaves the DUDA at `position`. True once the list has come round to the last one that answered,
  // and from then on until another one answers.
  bool MoveToNextDuda(Position* position);
  void SetLastGoodDUDA(const Position& position);

  bool IsHardMount() const { return hardMount_; }
  void SetHardMount() { hardMount_ = true; }
  void SetHardMountUnlessDisabled();

 private:
  std::atomic<bool> hardMount_{false};

  std::mutex dudaMtx_;
  std::vector<RpcBinding*> dudaBinding_;
  size_t curDuda_ = 0;
  size_t lastGoodDUDA_ = 0;
  bool allDudaServersChecked_ = false;
};

}  // namespace tovi::fs
