#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/cluster/control/record.h"
#include "tests/cluster/server/call.h"

namespace tovi::fs::test::server {

// The request and reply of one call, with the handler that turns the one into the other.
class Operation {
 public:
  virtual ~Operation() = default;

  virtual google::protobuf::MessageLite& Request() = 0;
  virtual google::protobuf::MessageLite& Reply() = 0;
  virtual const CredentialsMsg& Creds() const = 0;
  virtual int Status() const = 0;
  virtual void SetStatus(int status) = 0;
  virtual void Run(const Call& call) = 0;
};

// The procedures that the servers answer and the commands that the launcher obeys. The DUDAs export
// the DUDA's program, and the file servers every other one that has a procedure here.
class Registry {
 public:
  // The reply starts with the status 0; a handler fails by throwing a Refusal.
  template <typename RequestMsg, typename ReplyMsg>
  using Handler = void(const Call& call, const RequestMsg& request, ReplyMsg& reply);

  using Answer = std::vector<Record>;
  // Runs in the launcher, under shared::Lock. It takes the arguments that it knows, and fails by
  // throwing; any that it leaves are reported as a mistake.
  using Command = Answer(Cluster& cluster, Record& arguments);

  template <typename RequestMsg, typename ReplyMsg>
  void Serve(Procedure procedure, Handler<RequestMsg, ReplyMsg>* handler) {
    procedures[procedure] = [handler] {
      return std::make_unique<TypedOperation<RequestMsg, ReplyMsg>>(handler);
    };
  }

  void Obey(std::string name, Command* command) { commands[std::move(name)] = command; }

  std::map<Procedure, std::function<std::unique_ptr<Operation>()>> procedures;
  std::map<std::string, Command*> commands;

 private:
  template <typename RequestMsg, typename ReplyMsg>
  class TypedOperation final : public Operation {
   public:
    explicit TypedOperation(Handler<RequestMsg, ReplyMsg>* handler) : handler_(handler) {}

    google::protobuf::MessageLite& Request() override { return request_; }
    google::protobuf::MessageLite& Reply() override { return reply_; }
    const CredentialsMsg& Creds() const override { return request_.creds(); }
    int Status() const override { return reply_.status(); }
    void SetStatus(int status) override { reply_.set_status(status); }
    void Run(const Call& call) override { handler_(call, request_, reply_); }

   private:
    Handler<RequestMsg, ReplyMsg>* const handler_;
    RequestMsg request_;
    ReplyMsg reply_;
  };
};

// The answer that has a line for each of these structs with `Fields`.
template <typename Struct>
Registry::Answer LinesOf(std::vector<Struct> structs) {
  Registry::Answer answer;
  for (Struct& line : structs) answer.push_back(Record::Of(std::move(line)));
  return answer;
}

}  // namespace tovi::fs::test::server
