/*
 * Checks that RepairSigillHandler gives SIGILL its flags and mask back when its function is the
 * one that SIGSEGV has, and leaves other handlers as they are. SetUp installs the SIGSEGV handler
 * that serves as the model. Each test then sets SIGILL with signal(), runs the repair and reads
 * back what is installed.
 */
#include "fs/jni/load.h"

#include <csignal>

#include <gtest/gtest.h>

namespace tovi::fs {
namespace {

void Handler(int, siginfo_t*, void*) {}
void OtherHandler(int) {}

struct sigaction Installed(int signal) {
  struct sigaction action = {};
  sigaction(signal, nullptr, &action);
  return action;
}

class SigillRepairTest : public testing::Test {
 protected:
  // Handlers belong to the whole process, so both are saved here and put back in TearDown.
  void SetUp() override {
    sigaction(SIGSEGV, nullptr, &savedSegv_);
    sigaction(SIGILL, nullptr, &savedIll_);
    struct sigaction action = {};
    action.sa_sigaction = Handler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    // signal() does not add SIGUSR1 to a mask, so finding it in that of SIGILL shows that the mask
    // came back too.
    sigaddset(&action.sa_mask, SIGUSR1);
    sigaction(SIGSEGV, &action, nullptr);
  }
  void TearDown() override {
    sigaction(SIGSEGV, &savedSegv_, nullptr);
    sigaction(SIGILL, &savedIll_, nullptr);
  }

  struct sigaction savedSegv_ = {};
  struct sigaction savedIll_ = {};
};

TEST_F(SigillRepairTest, TheHandlerPutBackWithoutItsFlagsGetsThemBack) {
  // As the dependency does: the same function, without its flags.
  signal(SIGILL, reinterpret_cast<void (*)(int)>(reinterpret_cast<void*>(Handler)));
  RepairSigillHandler();
  const struct sigaction ill = Installed(SIGILL);
  EXPECT_EQ(reinterpret_cast<void*>(ill.sa_sigaction), reinterpret_cast<void*>(Handler));
  EXPECT_TRUE(ill.sa_flags & SA_SIGINFO);
  EXPECT_TRUE(ill.sa_flags & SA_RESTART);
  EXPECT_TRUE(sigismember(&ill.sa_mask, SIGUSR1));
}

TEST_F(SigillRepairTest, AnyOtherHandlerIsLeftAlone) {
  for (void (*other)(int) : {SIG_DFL, OtherHandler}) {
    // signal() sets no SA_SIGINFO, so the flag could only come from the repair.
    signal(SIGILL, other);
    RepairSigillHandler();
    const struct sigaction ill = Installed(SIGILL);
    EXPECT_EQ(ill.sa_handler, other);
    EXPECT_FALSE(ill.sa_flags & SA_SIGINFO);
  }
}

}  // namespace
}  // namespace tovi::fs
