#pragma once

#include <cstdint>

namespace tovi::fs::test {

// Counts heap allocations, through malloc or new and by any library, from its construction on. It
// works in the sanitizer builds too. Read the count before checking it, as a check may allocate.
//
//   const AllocationCounter allocations;
//   Call();
//   EXPECT_EQ(allocations.Count(), 0u);
//
// Used by the thread that made it.
class AllocationCounter {
 public:
  enum class Scope { kThisThread, kAllThreads };

  explicit AllocationCounter(Scope scope = Scope::kThisThread);

  uint64_t Count() const;

 private:
  const Scope scope_;
  uint64_t start_ = 0;
};

}  // namespace tovi::fs::test
