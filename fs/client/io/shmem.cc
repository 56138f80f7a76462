#include "fs/client/io/shmem.h"

#include <sanitizer/asan_interface.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "fs/client/identity/user_names.h"
#include "fs/client/io/file_layout.h"
#include "fs/client/strerror.h"
#include "fs/common/scope_exit.h"
#include "fs/common/trace/trace.h"
#include "fs/security/key_files.h"
#include "fs/security/line_reader.h"

namespace tovi::fs {
namespace {

TRACE_SOURCE(Client, FS_CLIENT_FILECLIENT_CC_CLIENT_CC);

constexpr int kPrivateMode = 0600;
constexpr int kSharedMode = 0660;
constexpr size_t kMaxConfLine = 511;
constexpr int kWholePercent = 100;

// Nothing when the variable is unset, or holds no number, which is traced.
std::optional<int> NumberFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  char* end = nullptr;
  const long number = std::strtol(text, &end, 10);
  if (end == text) {
    TRACE(Err, "%s is %s, which is no number: it is ignored", name, text);
    return std::nullopt;
  }
  return std::clamp<long>(number, INT_MIN, INT_MAX);
}

std::optional<std::string> DaemonGroupName() {
  LineReader conf(kMaxConfLine);
  if (conf.Open(InstallDirectory() + "/conf/daemon.conf") != 0) return std::nullopt;
  while (conf.Next()) {
    const std::vector<std::string> fields = SplitFields(conf.Line(), "=");
    if (fields.empty() || fields[0] != "tovi.daemon.group") continue;
    return fields.size() > 1 ? std::optional(fields[1]) : std::nullopt;
  }
  return std::nullopt;
}

// Lets the file servers' group attach the segment.
int ShareWithServers(int id) {
  shmid_ds status{};
  if (shmctl(id, IPC_STAT, &status) != 0) {
    const int err = errno;
    std::fprintf(stderr, "Failed shm-stat for shmid %d, %s error %d\n", id, STRERROR(err).c_str(),
                 err);
    return err;
  }
  status.shm_perm.gid = GetToviGid();
  status.shm_perm.mode = kSharedMode;
  if (shmctl(id, IPC_SET, &status) != 0) {
    const int err = errno;
    std::fprintf(stderr, "Failed shm-set for shmid %d, %s error %d\n", id, STRERROR(err).c_str(),
                 err);
    return err;
  }
  return 0;
}

int CreateSegment(size_t bytes, int* shmid, uint8_t** base) {
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | kPrivateMode);
  if (id < 0) {
    const int err = errno;
    std::fprintf(stderr, "Failed to create shared memory, %s(%d)\n", STRERROR(err).c_str(), err);
    return err;
  }
  void* address = shmat(id, nullptr, 0);
  if (reinterpret_cast<intptr_t>(address) == -1) {
    const int err = errno;
    std::fprintf(stderr, "Failed to attach to shared memory id %d, error %d\n", id, err);
    shmctl(id, IPC_RMID, nullptr);
    return err;
  }
  ScopeExit detach([address] { shmdt(address); });

  // The segment then goes with the last process that uses it. Servers can still attach it by id.
  if (shmctl(id, IPC_RMID, nullptr) != 0) {
    const int err = errno;
    std::fprintf(stderr, "Failed shm-rmid for shmid %d, error %d\n", id, err);
    return err;
  }
  if (const int err = ShareWithServers(id)) return err;

  detach.Dismiss();
  *shmid = id;
  *base = static_cast<uint8_t*>(address);
  return 0;
}

}  // namespace

ShmemSize getEnvShMemVariables(int defSize) {
  int pages = defSize;
  if (const std::optional<int> wanted = NumberFromEnvironment("TOVI_CLIENT_SHMEM")) {
    if (*wanted >= Shmem::kMinPages) {
      pages = *wanted;
    } else {
      TRACE(Err, "Minimum value for TOVI_CLIENT_SHMEM is 2560 pages (i.e, 20 MB)");
    }
  }
  pages = std::min(pages, Shmem::kMaxPages);

  int percent = NumberFromEnvironment("TOVI_CLIENT_RASHARE").value_or(0);
  if (percent < 0 || percent > kWholePercent) {
    TRACE(Err,
          "Invalid value for env variable TOVI_CLIENT_RASHARE, value should be between 0 to 100 "
          "percentage");
    percent = 0;
  }
  const float share = static_cast<float>(percent) / kWholePercent;
  return {.pages = pages, .raPages = static_cast<int>(static_cast<float>(pages) * share)};
}

gid_t GetToviGid() {
  const std::optional<std::string> name = DaemonGroupName();
  gid_t gid = 0;
  return name && GetGid(name->c_str(), &gid) == 0 ? gid : 0;
}

int Shmem::Init(int numTotalPages, int numRAPages) {
  const std::lock_guard lock(mutex_);
  if (base_ != nullptr) return 0;

  if (numTotalPages > 0) {
    const int numPages = std::min(numTotalPages, kMaxPages);
    avail_.reserve(numPages);
    withheld_.assign(numPages, false);
    if (const int err = CreateSegment(numPages * BlockSize, &shmid_, &base_)) return err;
    numTotalPages_ = numPages;
    for (int i = 0; i < numPages; ++i) FreeUnlocked(base_ + i * BlockSize);
  }
  numRAPages_ = availRAPages_ = numRAPages;
  return 0;
}

size_t Shmem::GetShmSize() const { return numTotalPages_ * BlockSize; }

int Shmem::GetPageIndex(const void* address) const {
  return static_cast<int>(GetShmOff(address) / BlockSize);
}

int Shmem::NumFreePages() {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(avail_.size());
}

int Shmem::NumWithheldPages() {
  const std::lock_guard lock(mutex_);
  return numWithheld_;
}

int Shmem::GetNumAvailRAPages() {
  const std::lock_guard lock(mutex_);
  return availRAPages_;
}

void* Shmem::AllocPage() {
  const std::lock_guard lock(mutex_);
  return AllocUnlocked();
}

void Shmem::FreePage(void* page) {
  const std::lock_guard lock(mutex_);
  FreeUnlocked(page);
}

void* Shmem::AllocRAPage() {
  const std::lock_guard lock(mutex_);
  if (availRAPages_ <= 0 || avail_.empty()) return nullptr;
  --availRAPages_;
  return AllocUnlocked();
}

void Shmem::FreeRAPage(void* page) {
  const std::lock_guard lock(mutex_);
  ++availRAPages_;
  FreeUnlocked(page);
}

bool Shmem::AllocIov(std::span<iovec> iov) {
  const std::lock_guard lock(mutex_);
  const bool enough = iov.size() <= avail_.size();
  for (iovec& slot : iov) slot = {enough ? AllocUnlocked() : nullptr, BlockSize};
  return enough;
}

void Shmem::FreeIov(std::span<iovec> iov) {
  const std::lock_guard lock(mutex_);
  for (iovec& slot : iov) {
    if (slot.iov_base == nullptr) break;
    FreeUnlocked(std::exchange(slot.iov_base, nullptr));
  }
}

void Shmem::Withhold(std::span<const iovec> pieces) {
  int numAdded = 0;
  int numInAll = 0;
  {
    const std::lock_guard lock(mutex_);
    for (const iovec& piece : pieces) {
      if (piece.iov_len == 0 || !Contains(piece.iov_base)) continue;
      const int first = GetPageIndex(piece.iov_base);
      const int last =
          std::min(GetPageIndex(static_cast<const uint8_t*>(piece.iov_base) + piece.iov_len - 1),
                   numTotalPages_ - 1);
      for (int index = first; index <= last; ++index) {
        if (withheld_[index]) continue;
        withheld_[index] = true;
        ++numAdded;
      }
    }
    numWithheld_ += numAdded;
    numInAll = numWithheld_;
  }
  if (numAdded == 0) return;
  TRACE(Err, "Withheld %lld pages that a server may still use from the pool, %lld in all", numAdded,
        numInAll);
}

bool Shmem::IsWithheld(const void* address) {
  if (numWithheld_ == 0 || !Contains(address)) return false;
  const std::lock_guard lock(mutex_);
  return withheld_[GetPageIndex(address)];
}

void* Shmem::AllocUnlocked() {
  if (avail_.empty()) return nullptr;
  void* page = avail_.back();
  avail_.pop_back();
  ASAN_UNPOISON_MEMORY_REGION(page, BlockSize);
  return page;
}

void Shmem::FreeUnlocked(void* page) {
  // A server may still write a withheld page, and a caller that kept a view of it may still read
  // it: it is no one's, and not free either.
  if (withheld_[GetPageIndex(page)]) return;
  ASAN_POISON_MEMORY_REGION(page, BlockSize);
  avail_.push_back(page);
}

}  // namespace tovi::fs
