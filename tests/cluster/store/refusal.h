// How an operation of the test cluster fails: it throws, before it has changed anything.

#pragma once

#include <cerrno>
#include <stdexcept>
#include <string>

#include "fs/common/errors.h"

namespace tovi::fs::test::server {

// Becomes the status of the reply, which keeps whatever else was put into it.
struct Refusal : std::runtime_error {
  explicit Refusal(int status) : Refusal(status, ErrorText(status)) {}
  Refusal(int status, const std::string& text) : std::runtime_error(text), status(status) {}

  int status;
};

// The refusal of a request that no correct client sends. It also fails the test.
struct Violation : Refusal {
  using Refusal::Refusal;
};

// Throws a Violation, with the status EINVAL, unless `holds`.
inline void Insist(bool holds, const char* complaint) {
  if (!holds) throw Violation(EINVAL, complaint);
}

}  // namespace tovi::fs::test::server
