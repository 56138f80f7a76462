/*
 * Sends one request straight to a chosen server and hands back the error, the reply and any data
 * that came with it. Call does the work, and Getattr, Mkdir and Read just fill in a request for
 * it. A failed call does not fail the test by itself, so the caller has to look at the outcome.
 */
#pragma once

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"
#include "fs/security/clusterconf.h"
#include "tests/cluster/test_cluster.h"

namespace tovi::fs::test {

// What came of one call.
template <typename Reply>
struct Outcome {
  // The call's error, negated, or else the reply's status.
  int Result() const { return err != 0 ? -err : reply.status(); }

  // While this is not 0 the reply's status is not looked at: err 5 gives a result of -5, and
  // status 5 with err 0 gives 5.
  int err = 0;
  Reply reply;
  std::string data;
};

// Makes single calls to a cluster, so that its own tests need nothing of the client.
class Wire {
 public:
  explicit Wire(const ClusterControl& cluster) : cluster_(cluster) {
    std::vector<ClusterConfEntry> entries;
    // Expectations, since gtest's fatal assertions cannot be used in a constructor; after a
    // failure the test runs on.
    EXPECT_EQ(ReadClusterList(ClusterConfLocation(), &entries), 0);
    EXPECT_GE(RpcThr::Initialize(0), 0);
  }

  // A request without a user goes as the process's own.
  template <typename Reply, typename Request>
  Outcome<Reply> Call(Node node, Procedure procedure, Request request,
                      std::string data = {}) const {
    // Changes only Call's own copy of the request.
    if (!request.has_creds()) request.mutable_creds()->set_uid(getuid());
    const NodeAddress address = cluster_.AddressOf(node);
    RpcBinding* binding = RpcBinding::GetBindingTo(
        {.ips = {&address.ip, 1}, .port = address.port, .clusterName = cluster_.Name()});

    Outcome<Reply> outcome;
    const iovec out{data.data(), data.size()};
    // Declared outside makeRoom, which returns a span over it that is still needed after the
    // callback has ended.
    iovec in;
    const auto makeRoom = [&](size_t bytes) {
      outcome.data.resize(bytes);
      in = {outcome.data.data(), bytes};
      return std::span<const iovec>(&in, 1);
    };
    outcome.err =
        RpcThr::SendRequest(binding, {.programId = static_cast<uint16_t>(procedure.program),
                                      .procedureId = static_cast<uint16_t>(procedure.number),
                                      .message = &request,
                                      .data = {&out, data.empty() ? 0u : 1u},
                                      .reply = &outcome.reply,
                                      .iovSetupCB = makeRoom});
    return outcome;
  }

  Outcome<GetattrResponse> Getattr(const FidMsg& fid, Node node = Node::Fs0) const {
    GetattrRequest request;
    *request.mutable_node() = fid;
    return Call<GetattrResponse>(node, GetattrProc, request);
  }

  // In the root directory.
  Outcome<MkdirResponse> Mkdir(const std::string& name, Node node = Node::Fs0) const {
    MkdirRequest request;
    *request.mutable_parent() = cluster_.FidOf("/");
    request.set_name(name);
    return Call<MkdirResponse>(node, MkdirSUProc, request);
  }

  // Static, so that a test can build the request without a Wire and alter it before passing it to
  // Call.
  static ReadFileRequest RemoteRead(const FidMsg& fid, uint64_t offset, uint32_t count) {
    ReadFileRequest request;
    *request.mutable_fid() = fid;
    request.set_offset(offset);
    request.set_count(count);
    request.set_isremote(true);
    request.set_maxcompressortype(FCT_ZLIB);
    return request;
  }

  Outcome<ReadFileResponse> Read(const FidMsg& fid, uint64_t offset, uint32_t count) const {
    return Call<ReadFileResponse>(Node::Fs0, FileReadMCProc, RemoteRead(fid, offset, count));
  }

 private:
  // Only a reference, so the cluster has to outlive the Wire.
  const ClusterControl& cluster_;
};

}  // namespace tovi::fs::test
