// The Java face over the test cluster: reads and writes of 128 KiB through the natives, measured by
// a virtual machine of its own (java/ToviBench.java) and set against the C interface's same calls.
//
//   java/read, java/write               servers reached through sockets
//   java-local/read, java-local/write   servers on this host, through shared memory

#include <string>

#include "bench/bench.h"
#include "tests/cluster/cluster_control.h"

namespace tovi::fs::bench {
namespace {

void MeasureDataPath(Runner& runner) {
  test::ClusterControl::Attach().Tune({.record = false});
  Command command = {TOVI_JAVA, "-Djava.library.path=" + BuildPath(""), "-cp", TOVI_JAVA_CLASSPATH,
                     "ToviBench"};
  for (const char* name : {"read", "write"}) {
    if (runner.Wants(name)) command.push_back(name);
  }
  runner.Run(command);
}

const Group remote("java", UnderCluster({"--remote"}), MeasureDataPath);

const Group local("java-local", UnderCluster(), MeasureDataPath);

const Section section(
    Section::kJava, "java",
    {
        {"read, remote", Figure::kThroughput, "java/read", "hdfs/read", AtLeast(0.9)},
        {"write, remote", Figure::kThroughput, "java/write", "hdfs/write", AtLeast(0.9)},
        {"read, local", Figure::kThroughput, "java-local/read", "hdfs-local/read", AtLeast(0.9)},
        {"write, local", Figure::kThroughput, "java-local/write", "hdfs-local/write", AtLeast(0.9)},
        {"read, remote", Figure::kCpuTime, "java/read", "hdfs/read"},
    });

}  // namespace
}  // namespace tovi::fs::bench
