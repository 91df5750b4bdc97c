// Fake workers and a fake client speaking to a real scheduler service over a
// real transport, for end-to-end tests. The workers behave like the
// simulator's: a task runs as soon as its inputs are present, a send of data
// lands at once in the destination, which confirms it, and values are handed
// to clients on request. All peers run on the test's event loop.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>

#include "comm/comm.h"
#include "runtime/event_loop.h"
#include "runtime/mpsc.h"

namespace lorvik::scheduler::testing {

class FakeWorkerPeer;

// What the peers of one cluster share: the way to the scheduler and each
// other.
struct FakeCluster {
  comm::TransportPtr transport;
  std::string scheduler_address;
  std::map<std::string, FakeWorkerPeer*> workers;
  size_t running = 0;  // peer coroutines still running
};

class FakeWorkerPeer : public std::enable_shared_from_this<FakeWorkerPeer> {
 public:
  FakeWorkerPeer(FakeCluster& cluster, std::string address, uint64_t nthreads)
      : cluster_(cluster), address_(std::move(address)), nthreads_(nthreads) {}
  ~FakeWorkerPeer();

  // Connects, registers and starts reading, writing and heartbeats on `ex`.
  comm::Task<comm::CommStatus> start();
  // Closes the connection (and, in process, drops it once the peer's
  // coroutines have ended, which is how a peer leaves there).
  void stop();

  const std::string& address() const { return address_; }
  size_t computed() const { return computed_; }
  // How many times it answers a span or log query (0: never), each answer
  // with one row.
  size_t query_answers = 0;

 private:
  struct Assigned {
    Key key;
    std::vector<Key> deps;
  };
  static comm::Task<void> reader(std::shared_ptr<FakeWorkerPeer> self);
  static comm::Task<void> writer(std::shared_ptr<FakeWorkerPeer> self, runtime::Receiver<Message> queue);
  static comm::Task<void> heartbeats(std::shared_ptr<FakeWorkerPeer> self);
  void handle(WorkerMessage msg);
  // Data arrived from `from`: stored, confirmed, and what it unblocks runs.
  void land(const std::vector<Key>& keys, const std::string& from);
  void run_ready();
  void answer_gets();
  void report(SchedulerMessage msg);

  FakeCluster& cluster_;
  std::string address_;
  uint64_t nthreads_;
  comm::CommPtr comm_;
  std::optional<runtime::UnboundedSender<Message>> out_;
  std::vector<Assigned> assigned_;
  std::set<Key> data_;
  std::vector<std::pair<Key, SharedString>> pending_gets_;
  size_t computed_ = 0;
  bool stopped_ = false;
  boost::asio::cancellation_signal stop_reading_;
};

// A client: registers, submits graphs, and records what it hears.
class FakeClient : public std::enable_shared_from_this<FakeClient> {
 public:
  FakeClient(FakeCluster& cluster, std::string id) : cluster_(cluster), id_(std::move(id)) {}
  comm::Task<comm::CommStatus> start();
  comm::Task<comm::CommStatus> send(SchedulerMessage msg);
  void stop();

  const std::string& id() const { return id_; }
  // Set before start: every KeysInMemory is answered at once with a
  // ClientReleasesKeys of its very keys (counted in `released`), and
  // `in_memory` stays empty.
  bool release_on_arrival = false;
  size_t released = 0;
  std::set<Key> in_memory;
  std::map<Key, std::string> erred;
  std::vector<SchedulerQueryResponse> answers;
  size_t restart_completions = 0;

 private:
  static comm::Task<void> reader(std::shared_ptr<FakeClient> self);
  FakeCluster& cluster_;
  std::string id_;
  comm::CommPtr comm_;
};

}  // namespace lorvik::scheduler::testing
