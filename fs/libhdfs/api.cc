// The C entries for the process's settings, connections and the working directory.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/client/process/settings.h"
#include "fs/common/trace/trace.h"
#include "fs/libhdfs/api_support.h"
#include "fs/libhdfs/entry_checks.h"
#include "fs/libhdfs/settings.h"
#include "hdfs.h"

using namespace tovi::fs;

namespace {

TRACE_SOURCE(LibHdfsApi, FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_CC);

}  // namespace

struct hdfsBuilderConfOpt {
  hdfsBuilderConfOpt* next;
  const char* key;
  const char* val;
};

struct hdfsBuilder {
  int forceNewInstance;
  const char* nn;
  tPort port;
  const char* kerbTicketCachePath;
  const char* userName;
  hdfsBuilderConfOpt* opts;
};

extern "C" {

int hdfsSetThreads(int threads) {
  return Guarded(-1, [&]() -> int {
    if (threads <= 0) REFUSE("number of threads should be greater than 0", -1);
    return hdfsNumWriterThreads.exchange(threads);
  });
}

int hdfsSetRpcTimeout(int seconds) {
  return Guarded(-1, [&]() -> int {
    TRACE(Debug, " -- Enter libhdfs SetRpcTimeout -- %d seconds", seconds);
    int ret = 0;
    if (seconds == 0) {
      needHardMount = true;
    } else if ((ret = SetRpcTimeout(seconds)) == 0) {
      needHardMount = false;
      presetRpcTimeout = seconds;
    } else {
      // Whatever the refusal, a C caller reads it in errno.
      errno = EINVAL;
    }
    TRACE(Debug, " -- Exit libhdfs SetRpcTimeout -- %d seconds, ret = %d", seconds, ret);
    return ret;
  });
}

hdfsBuilder* hdfsNewBuilder(void) {
  return Guarded(static_cast<hdfsBuilder*>(nullptr), [&]() -> hdfsBuilder* {
    auto* bld = static_cast<hdfsBuilder*>(std::calloc(1, sizeof(hdfsBuilder)));
    if (bld == nullptr) errno = ENOMEM;
    return bld;
  });
}

void hdfsBuilderSetForceNewInstance(hdfsBuilder* bld) { bld->forceNewInstance = 1; }

void hdfsBuilderSetNameNode(hdfsBuilder* bld, const char* nn) { bld->nn = nn; }

void hdfsBuilderSetNameNodePort(hdfsBuilder* bld, tPort port) { bld->port = port; }

void hdfsBuilderSetUserName(hdfsBuilder* /*bld*/, const char* /*userName*/) {}

void hdfsBuilderSetKerbTicketCachePath(hdfsBuilder* /*bld*/, const char* /*kerbTicketCachePath*/) {}

int hdfsBuilderConfSetStr(hdfsBuilder* bld, const char* key, const char* val) {
  return Guarded(-1, [&]() -> int {
    auto* opt = static_cast<hdfsBuilderConfOpt*>(std::calloc(1, sizeof(hdfsBuilderConfOpt)));
    if (opt == nullptr) return -ENOMEM;
    *opt = {bld->opts, key, val};
    bld->opts = opt;
    return 0;
  });
}

void hdfsFreeBuilder(hdfsBuilder* bld) {
  // As every free function: a child's copy of the parent's record is not the child's to free.
  if (RefusedInForkedChild() || bld == nullptr) return;
  for (hdfsBuilderConfOpt* opt = bld->opts; opt != nullptr;) {
    hdfsBuilderConfOpt* next = opt->next;
    std::free(opt);
    opt = next;
  }
  std::free(bld);
}

hdfsFS hdfsBuilderConnect(hdfsBuilder* bld) {
  return Guarded(static_cast<hdfsFS>(nullptr), [&] {
    return static_cast<hdfsFS>(connectCluster(bld->nn, bld->port, bld->forceNewInstance == 1));
  });
}

hdfsFS hdfsConnect(const char* host, tPort port) {
  return Guarded(static_cast<hdfsFS>(nullptr),
                 [&] { return static_cast<hdfsFS>(connectCluster(host, port, false)); });
}

hdfsFS hdfsConnectAsUser(const char* host, tPort port, const char* /*user*/) {
  return Guarded(static_cast<hdfsFS>(nullptr),
                 [&] { return static_cast<hdfsFS>(connectCluster(host, port, false)); });
}

hdfsFS hdfsConnectNewInstance(const char* host, tPort port) {
  return Guarded(static_cast<hdfsFS>(nullptr),
                 [&] { return static_cast<hdfsFS>(connectCluster(host, port, true)); });
}

hdfsFS hdfsConnectAsUserNewInstance(const char* host, tPort port, const char* /*user*/) {
  return Guarded(static_cast<hdfsFS>(nullptr),
                 [&] { return static_cast<hdfsFS>(connectCluster(host, port, true)); });
}

int hdfsDisconnect(hdfsFS fs) {
  return Guarded(-1, [&]() -> int {
    if (fs == nullptr) REFUSE("NULL fs", -1);
    return 0;
  });
}

int hdfsSetWorkingDirectory(hdfsFS fs, const char* path) {
  return Guarded(-1, [&]() -> int {
    if (fs == nullptr) REFUSE("NULL fs", -1);
    return setWorkingDirectory(path);
  });
}

char* hdfsGetWorkingDirectory(hdfsFS fs, char* buffer, size_t bufferSize) {
  return Guarded(static_cast<char*>(nullptr), [&]() -> char* {
    if (fs == nullptr) REFUSE("NULL fs", nullptr);
    if (buffer == nullptr) REFUSE("NULL buffer", nullptr);
    const std::string directory = WorkingDirectory();
    if (directory.size() >= bufferSize) {
      errno = ERANGE;
      return nullptr;
    }
    std::memcpy(buffer, directory.c_str(), directory.size() + 1);
    return buffer;
  });
}

}  // extern "C"
