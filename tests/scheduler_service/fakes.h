// Test doubles of the scheduler service: connections that record what the
// scheduler writes, stall until released or fail, and a plain map standing in
// for the connection manager's registry. Single-threaded, on the test's loop.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/comm.h"
#include "comm/comm_test_util.h"
#include "runtime/notify.h"
#include "scheduler/service/peer_senders_internal.h"

namespace lorvik::scheduler::testing {

using comm::CommError;
using comm::CommPtr;
using comm::CommResult;
using comm::CommStatus;
using comm::Task;

// One connection as the scheduler holds it. What it is asked to write is
// recorded per call; the test decides whether writes go through, wait until
// released (honouring cancellation) or fail.
class FakeComm final : public comm::Comm {
 public:
  enum class Mode { Record, Stall, Fail };
  struct State {
    Mode mode = Mode::Record;
    std::vector<std::vector<Message>> batches;  // one entry per completed write
    size_t writes_started = 0;
    size_t closes = 0;
    runtime::Notify changed;
  };

  FakeComm() : s_(std::make_shared<State>()) {}

  State& state() const { return *s_; }
  void set_mode(Mode m) const {
    s_->mode = m;
    s_->changed.notify_waiters();
  }
  // Every message written so far, in order.
  std::vector<Message> written() const {
    std::vector<Message> all;
    for (const auto& b : s_->batches) all.insert(all.end(), b.begin(), b.end());
    return all;
  }

  Task<CommStatus> send(Message msg) const override {
    std::vector<Message> one;
    one.push_back(std::move(msg));
    co_return co_await write(std::move(one));
  }
  Task<CommStatus> send_batch(std::vector<Message> msgs) const override { co_return co_await write(std::move(msgs)); }
  // Nothing ever arrives; a receive ends when the connection is closed.
  Task<CommResult<Message>> recv() const override {
    auto s = s_;
    while (s->closes == 0) co_await s->changed.async_wait(boost::asio::use_awaitable);
    co_return CommError::channel_closed();
  }
  Task<CommResult<std::vector<Message>>> recv_batch(size_t) const override {
    auto r = co_await recv();
    co_return std::move(r).error();
  }
  void close() const override {
    ++s_->closes;
    s_->changed.notify_waiters();
  }

 private:
  Task<CommStatus> write(std::vector<Message> msgs) const {
    auto s = s_;
    ++s->writes_started;
    if (s->closes > 0) co_return CommError::channel_closed();
    while (s->mode == Mode::Stall) co_await s->changed.async_wait(boost::asio::use_awaitable);
    if (s->mode == Mode::Fail) co_return CommError::io("broken pipe");
    s->batches.push_back(std::move(msgs));
    s->changed.notify_waiters();
    co_return CommStatus();
  }

  std::shared_ptr<State> s_;
};

inline std::shared_ptr<FakeComm> fake_comm() { return std::make_shared<FakeComm>(); }

// Peer id -> current connection, like the connection manager's registry.
class FakeRegistry final : public PeerRegistry {
 public:
  CommPtr connection(std::string_view peer) const override {
    auto it = map.find(std::string(peer));
    return it == map.end() ? nullptr : it->second;
  }
  bool remove_if_current(std::string_view peer, const CommPtr& comm) override {
    auto it = map.find(std::string(peer));
    if (it == map.end() || it->second != comm) return false;
    map.erase(it);
    comm->close();
    return true;
  }
  std::map<std::string, CommPtr> map;
};

// ---- message helpers ---------------------------------------------------------

// "a,b" -> {"a", "b"}; the pieces of the tests' compact message texts.
std::vector<std::string> split(const std::string& text, char sep);
std::vector<Key> key_list(const std::string& text);

inline WorkerMessage compute(std::string key) {
  WorkerMessage::ComputeTask c;
  c.key = Key(key);
  return WorkerMessage(std::move(c));
}
inline WorkerMessage free_keys(std::vector<std::string> keys) {
  WorkerMessage::FreeKeys f;
  for (auto& k : keys) f.keys.push_back(Key(k));
  return WorkerMessage(std::move(f));
}
inline ClientMessage key_in_memory(std::string key) { return ClientMessage(ClientMessage::KeyInMemory{Key(key)}); }
inline ClientMessage client_erred(std::string key) {
  return ClientMessage(ClientMessage::TaskErred{Key(key), Bytes{}});
}

// A compact text of a wire message: "ComputeTasks[a,b]", "FreeKeys[x]",
// "KeysInMemory[a,b]", "TaskResults[r]", "TaskErred(x)", or the kind's name.
std::string describe(const Message& m);
std::vector<std::string> describe_all(const std::vector<Message>& msgs);

}  // namespace lorvik::scheduler::testing
