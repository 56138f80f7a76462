#include "fs/common/thread.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "fs/common/scope_exit.h"

namespace tovi::fs {
namespace {

constexpr size_t kMaxThreadName = 15;

// The mask of every thread of the library: all signals but those that a fault raises. A signal
// sent to the process then goes to a thread of the host, which waits for it or handles it as it
// chose (with a signal thread, sigwait or signalfd, say), and SIGPIPE from a socket stays pending
// on the library's thread that wrote, whatever the host's disposition. A fault's signal goes to the
// thread that faulted, and is the host's to report; a Java virtual machine that attaches one of
// these threads sets the thread's mask as it needs.
sigset_t LibraryThreadMask() {
  sigset_t mask;
  sigfillset(&mask);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&mask, fault);
  return mask;
}

struct Launch {
  std::string name;
  std::function<void()> body;
};

void* RunThread(void* arg) {
  const std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
  pthread_setname_np(pthread_self(), launch->name.c_str());
  try {
    launch->body();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "Thread %s ended: %s\n", launch->name.c_str(), failure.what());
  }
  return nullptr;
}

}  // namespace

int Thread::Start(const char* name, std::function<void()> body, size_t stackBytes) {
  if (Started()) return EBUSY;

  pthread_attr_t attributes;
  if (int err = pthread_attr_init(&attributes)) return err;
  const ScopeExit destroyAttributes([&] { pthread_attr_destroy(&attributes); });
  if (stackBytes != 0) {
    if (int err = pthread_attr_setstacksize(&attributes, stackBytes)) return err;
  }

  auto launch = std::make_unique<Launch>();
  launch->name = std::string_view(name).substr(0, kMaxThreadName);
  launch->body = std::move(body);

  // A new thread starts with its creator's mask, so it has the library's from its first
  // instruction; the creator, often a host's thread, gets its own back at once.
  static const sigset_t kLibraryMask = LibraryThreadMask();
  sigset_t creatorMask;
  if (int err = pthread_sigmask(SIG_SETMASK, &kLibraryMask, &creatorMask)) return err;
  pthread_t handle;
  const int err = pthread_create(&handle, &attributes, RunThread, launch.get());
  pthread_sigmask(SIG_SETMASK, &creatorMask, nullptr);
  if (err != 0) return err;
  static_cast<void>(launch.release());  // now the thread's
  handle_ = handle;
  return 0;
}

void Thread::Join() {
  if (Started()) pthread_join(*std::exchange(handle_, std::nullopt), nullptr);
}

void Thread::Detach() {
  if (Started()) pthread_detach(*std::exchange(handle_, std::nullopt));
}

int StartDetachedThread(const char* name, std::function<void()> body, size_t stackBytes) {
  Thread thread;
  if (int err = thread.Start(name, std::move(body), stackBytes)) return err;
  thread.Detach();
  return 0;
}

}  // namespace tovi::fs
