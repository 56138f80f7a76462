/*
 * Builds up a FaultRule step by step and sends it to the cluster as a "fault" command. The methods
 * that say which calls are struck return a changed copy, and nothing is sent until one that names
 * the fault calls Install. That fills in the fault with its value, body and data.
 */
#include "tests/cluster/fault_script.h"

#include "tests/cluster/cluster_control.h"

namespace tovi::fs::test {

// Only a reference to the cluster is kept, so it must outlive the script and its copies.
FaultScript::FaultScript(const ClusterControl& cluster, Procedure procedure)
    : cluster_(cluster), rule_{.procedure = procedure} {}

// Leaves this script as it was, so one script can be the base of several rules.
FaultScript FaultScript::At(Node node) const {
  FaultScript script = *this;
  script.rule_.node = node;
  return script;
}

FaultScript FaultScript::Skip(int calls) const {
  FaultScript script = *this;
  script.rule_.skip = calls;
  return script;
}

FaultScript FaultScript::Times(int calls) const {
  FaultScript script = *this;
  script.rule_.times = calls;
  return script;
}

FaultScript FaultScript::Always() const { return Times(FaultRule::kAlways); }

FaultScript FaultScript::AfterEffect() const {
  FaultScript script = *this;
  script.rule_.afterEffect = true;
  return script;
}

void FaultScript::Fail(int status) const { Install(Fault::Fail, status); }

// Partial serialization lets through a message that lacks required fields.
void FaultScript::Reply(const google::protobuf::MessageLite& reply, std::string data) const {
  Install(Fault::Reply, 0, reply.SerializePartialAsString(), std::move(data));
}

void FaultScript::Disconnect() const { Install(Fault::Disconnect); }
void FaultScript::Ignore() const { Install(Fault::Ignore); }
// Passes on whatever `times` the script has. FaultPlan::Add reads an unset one as always for Stall
// and Disable, and as once for other faults.
void FaultScript::Stall() const { Install(Fault::Stall); }
void FaultScript::Disable() const { Install(Fault::Disable); }

void FaultScript::Delay(std::chrono::milliseconds delay) const {
  Install(Fault::Delay, delay.count());
}

void FaultScript::Amend(const google::protobuf::MessageLite& changes) const {
  Install(Fault::Amend, 0, changes.SerializePartialAsString());
}

void FaultScript::Corrupt(uint64_t position) const { Install(Fault::Corrupt, position); }
void FaultScript::Tamper(uint64_t position) const { Install(Fault::Tamper, position); }
void FaultScript::Truncate(uint64_t bytes) const { Install(Fault::Truncate, bytes); }
void FaultScript::Lengthen(uint64_t bytes) const { Install(Fault::Lengthen, bytes); }
void FaultScript::Garble(uint64_t fromEnd) const { Install(Fault::Garble, fromEnd); }

void FaultScript::Install(Fault fault, int64_t value, std::string body, std::string data) const {
  // Works on a copy, so the same script can install further rules.
  FaultRule rule = rule_;
  rule.fault = fault;
  rule.value = value;
  rule.body = std::move(body);
  rule.data = std::move(data);
  cluster_.Command("fault", Record::Of(std::move(rule)));
}

}  // namespace tovi::fs::test
