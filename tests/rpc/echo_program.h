#pragma once

namespace tovi::fs::test {

// Serves the echo program (echo_protocol.h) on the RPC thread. Before the runtime starts.
void ExportEchoProgram();

}  // namespace tovi::fs::test
