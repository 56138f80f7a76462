#include "fs/common/stats.h"

#include <sys/shm.h>

#include <cerrno>
#include <cstdio>

namespace tovi::fs {
namespace {

// Monitoring tools run as any user.
constexpr int kSegmentMode = 0666;

constinit Stats processStats;

Stats* ReportNoSegment(int key, int err) {
  std::printf("***shmget failed, key %d, errno %d\n", key, err);
  return nullptr;
}

Stats* Attach(int id) {
  void* address = shmat(id, nullptr, 0);
  if (reinterpret_cast<intptr_t>(address) == -1) {
    std::printf("shmat: could not attach, errno %d\n", errno);
    return nullptr;
  }
  return static_cast<Stats*>(address);
}

}  // namespace

constinit Stats* serverStats = &processStats;

Stats* Stats::CreateShm(int key, int size) {
  // A size that no segment can have must not cost the existing one its life.
  if (size < 0) return ReportNoSegment(key, EINVAL);
  while (true) {
    const int id = shmget(key, size, IPC_CREAT | kSegmentMode);
    if (id >= 0) return Attach(id);

    const int err = errno;
    const int stale = shmget(key, 0, 0);  // size 0 matches a segment of any size
    if (stale < 0) return ReportNoSegment(key, err);
    if (shmctl(stale, IPC_RMID, nullptr) != 0) return nullptr;
  }
}

Stats* Stats::AttachShm(int key, int size) {
  const int id = shmget(key, size, 0);
  return id >= 0 ? Attach(id) : ReportNoSegment(key, errno);
}

}  // namespace tovi::fs
