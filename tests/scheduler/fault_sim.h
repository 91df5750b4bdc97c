// A randomised fault simulator around one SchedulerState.
//
// Unlike the lock-step Simulator, every message here travels on its own: the
// scheduler's orders wait in each worker's inbox (in order, as on one
// connection), workers' reports wait in each worker's outbox (in order), and
// worker-to-worker data is in flight on its own until it lands. A seeded
// random driver picks what happens next: a worker reads an order, a report
// reaches the scheduler, data lands, a task runs, or a fault strikes: a worker
// dies (its data with it) or restarts, a new one joins, a transfer fails or
// goes silent until its lease expires, a report is delivered twice, a client
// lets go of keys, asks for a value or submits released keys again.
// Validation runs after every scheduler call.
//
// Two orderings are assumed, as the scheduler's bookkeeping needs them:
// delivery is causal (orders the scheduler sent a worker before it ordered a
// send into that worker reach the worker before the data), and reports from
// one worker arrive in the order it sent them. With `crossing_reports` set,
// a report that a worker holds a key may cross an order to drop that key;
// the worker acknowledges every such order (KeysFreed) when it reads it.
//
// At quiescence `check_quiet` states the promise of the scheduler: every key a
// client still wants is in memory exactly where the scheduler believes (and
// nowhere it does not), or erred with a reason the client heard; no transfer
// is left pending and no task is stuck.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/util/text.h"
#include "scheduler/sim.h"
#include "scheduler/state/state.h"
#include "scheduler/test_access.h"

namespace lorvik::scheduler::sim {

// The lease timeout the simulated service uses.
inline constexpr uint64_t kFaultTransferTimeoutNs = 30'000'000'000ull;

inline Settings with_lease_timeout(Settings s) {
  s.transfer_timeout_ns = kFaultTransferTimeoutNs;
  return s;
}

struct FaultOptions {
  // Workers drop inputs named in release_on_complete once the task ran and
  // report them in released_keys.
  bool speculative_release = false;
  // Faults strike only during the first `fault_window` actions, so that every
  // run ends in a quiet state.
  size_t fault_window = 600;
  // In percent of actions inside the window.
  uint32_t fault_rate = 8;
  size_t max_kills = 3;
  size_t max_actions = 200000;
  // Whether a worker's report that it holds a key may cross, on the wire, an
  // order to drop that key (FreeKeys, CancelCompute). The scheduler must
  // then tell the stale report from news of a later copy or placement by
  // the worker's acknowledgement of the order. Off, such a report is taken
  // back, as if the order had reached the worker before it reported.
  bool crossing_reports = false;
};

namespace fault {

struct Finished {
  TaskFinishedSpec spec;
};
struct Erred {
  Key key;
  std::string text;
};
struct Received {
  std::vector<Key> keys;
  Address from;
};
struct SendFailed {
  std::vector<Key> keys;
  Address to;
  std::string reason;
};
struct ForClient {
  Key key;
  ClientId client;
};
// The worker has read FreeKeys or CancelCompute orders for these keys.
struct Freed {
  KeyList keys;
};
using Report = std::variant<Finished, Erred, Received, SendFailed, ForClient, Freed>;

struct Assigned {
  Key key;
  SharedKeyList deps;
  KeyList release_on_complete;
};

// One life of a worker: a worker that registers again under the same address
// is a new node, and nothing of the old one reaches it.
struct Node {
  Address address;
  uint64_t nthreads = 1;
  bool alive = true;
  // Orders with the number of the scheduler call that sent them.
  std::deque<std::pair<uint64_t, WorkerMessage>> inbox;
  std::deque<Report> outbox;
  std::vector<Assigned> assigned;
  KeyHashSet data;
  // Inputs a finished task released, dropped when its report leaves unless a
  // fresh copy landed in the meantime.
  KeyHashSet pending_drop;
  std::vector<std::pair<Key, ClientId>> pending_gets;
  std::deque<Report> delivered;  // the latest reports, for duplicates
};

// Data on its way from one node to another.
struct Flight {
  Key key;
  size_t from;
  size_t to;
  uint64_t ordered_at;  // the scheduler call that ordered the send
};

struct ClientView {
  KeyHashSet wanted;
  KeyHashSet in_memory;
  boost::unordered_flat_map<Key, std::string, KeyHash> erred;
  KeyHashSet results;
  KeyHashSet desired;
};

}  // namespace fault

class FaultSim {
 public:
  FaultSim(uint64_t seed, Settings settings = {}, FaultOptions options = {})
      : rng(seed), opts(options), clock_(std::make_shared<ManualClock>()), st(with_lease_timeout(settings), clock_) {}

  // ---- setup and client actions ----

  void add_worker(uint64_t nthreads, std::optional<std::string> address = std::nullopt) {
    std::string addr = address ? *address : str_cat("tcp://w", next_worker_++);
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address(addr);
    reg.nthreads = nthreads;
    reg.memory_bytes = 1ull << 34;
    if (memory_limit) reg.memory_limit = memory_limit;
    // A live worker under the same address is replaced: the service removes
    // the old record first.
    if (auto it = live_.find(reg.address); it != live_.end()) kill(it->second, false);
    auto node = std::make_unique<fault::Node>();
    node->address = reg.address;
    node->nthreads = nthreads;
    live_[reg.address] = nodes_.size();
    nodes_.push_back(std::move(node));
    note(str_cat("register ", addr));
    auto out = drive(st).register_worker(reg);
    if (!out.ok()) {
      fail(out.error().message);
      return;
    }
    route(std::move(out.value()));
  }

  void submit(const std::vector<TaskSpec>& tasks, const std::vector<Key>& keys, std::string_view client) {
    if (graphs_.size() < 16) graphs_.emplace_back(std::string(client), tasks);
    auto& cv = clients_[std::string(client)];
    for (const Key& k : keys) cv.wanted.insert(k);
    note(str_cat("submit ", tasks.size(), " tasks for ", client));
    route(drive(st).ingest_graph(tasks, keys, ClientId(client)));
  }

  void scatter(const std::vector<Key>& keys, std::string_view client) {
    std::vector<ScatterDataSpec> items;
    for (const Key& k : keys) {
      ScatterDataSpec s;
      s.key = k;
      s.value.header = {7};
      s.nbytes = result_nbytes;
      items.push_back(std::move(s));
    }
    auto& cv = clients_[std::string(client)];
    for (const Key& k : keys) cv.wanted.insert(k);
    note(str_cat("scatter ", keys.size(), " keys for ", client));
    route(drive(st).handle_scatter_data(std::move(items), ClientId(client), std::nullopt));
  }

  void release(const std::vector<Key>& keys, std::string_view client) {
    auto& cv = clients_[std::string(client)];
    for (const Key& k : keys) {
      cv.wanted.erase(k);
      cv.desired.erase(k);  // a value asked for is no longer owed
    }
    note(str_cat("release ", keys.size(), " keys of ", client));
    route(drive(st).handle_client_releases_keys(keys, ClientId(client)));
  }

  void desire(const Key& key, std::string_view client) {
    clients_[std::string(client)].desired.insert(key);
    note(str_cat("desire ", key.view(), " by ", client));
    route(drive(st).handle_client_desires({key}, ClientId(client)));
  }

  // ---- the driver ----

  // Random steps until nothing is left to happen. False when the run did not
  // settle (or validation failed); `failure` says why.
  bool run() {
    size_t idle_rounds = 0;
    for (size_t n = 0; n < opts.max_actions; ++n) {
      if (!failure.empty()) return false;
      ++actions_;
      if (actions_ <= opts.fault_window && pct(opts.fault_rate)) {
        fault_step();
        idle_rounds = 0;
        continue;
      }
      if (act()) {
        idle_rounds = 0;
        continue;
      }
      // Nothing is moving on its own: a cluster without workers gets one,
      // time passes until leases expire, and idle workers report in.
      if (live_.empty()) {
        add_worker(2);
        continue;
      }
      if (++idle_rounds > 4) return failure.empty();
      if (!st.tables().pending_transfers.empty()) {
        expire_after_timeout();
        continue;
      }
      heartbeat_all();
    }
    fail(str_cat("no quiet state after ", opts.max_actions, " actions\n", st.stall_snapshot()));
    return false;
  }

  // The promise at rest; "" when it holds.
  std::string check_quiet() const {
    std::string out;
    auto bad = [&](auto&&... parts) {
      if (out.size() < 4000) str_append(out, parts..., "\n");
    };
    for (const auto& [client, cv] : clients_) {
      for (const Key& k : cv.wanted) {
        const TaskState* ts = st.task(k);
        if (!ts) {
          bad(client, " wants ", k.view(), " but the scheduler forgot it");
          continue;
        }
        if (ts->state == SchedulerTaskState::Memory) {
          if (!cv.in_memory.contains(k)) bad(client, " never heard that ", k.view(), " is in memory");
        } else if (ts->state == SchedulerTaskState::Erred) {
          auto e = cv.erred.find(k);
          if (e == cv.erred.end()) {
            bad(client, " never heard that ", k.view(), " erred");
          } else if (e->second.empty()) {
            bad(client, " heard that ", k.view(), " erred without a reason");
          }
          if (!ts->exception()) bad("erred ", k.view(), " has no exception");
        } else {
          bad(client, " wants ", k.view(), " which is stuck ", to_string(ts->state));
        }
      }
      for (const Key& k : cv.desired) {
        const TaskState* ts = st.task(k);
        if (cv.wanted.contains(k) && ts && ts->state == SchedulerTaskState::Memory && !cv.results.contains(k)) {
          bad(client, " asked for the value of ", k.view(), " and never got it");
        }
      }
    }
    // Where the scheduler believes data is, it is; and where it is, the
    // scheduler knows.
    st.for_each_task([&](const Key& k, const TaskState& ts) {
      for (const Address& h : ts.who_has) {
        auto it = live_.find(h);
        if (it == live_.end()) {
          bad(k.view(), " held by unknown worker ", h.view());
        } else if (!nodes_[it->second]->data.contains(k)) {
          bad(k.view(), " believed on ", h.view(), " which does not hold it");
        }
      }
      if (ts.state == SchedulerTaskState::Processing || ts.state == SchedulerTaskState::Waiting ||
          ts.state == SchedulerTaskState::Queued || ts.state == SchedulerTaskState::NoWorker) {
        bad("task ", k.view(), " left ", to_string(ts.state));
      }
    });
    for (const auto& [addr, idx] : live_) {
      for (const Key& k : nodes_[idx]->data) {
        const TaskState* ts = st.task(k);
        if (!ts || !holds(*ts, addr)) bad(addr.view(), " holds ", k.view(), " unknown to the scheduler");
      }
    }
    if (!st.tables().pending_transfers.empty()) bad(st.tables().pending_transfers.size(), " transfers still pending");
    for (const auto& [pair, start] : st.tables().pending_transfer_started) {
      bad("lease of ", pair.first.view(), " to ", pair.second.view(), " left",
          st.tables().pending_transfers.contains(pair) ? "" : " without a transfer record");
    }
    if (st.tables().pending_transfer_bytes != 0) bad("pending_transfer_bytes ", st.tables().pending_transfer_bytes);
    for (const auto& w : st.workers()) {
      if (w->incoming_count != 0 || w->incoming_bytes != 0) {
        bad(w->address.view(), " still charged ", w->incoming_count, " incoming (", w->incoming_bytes, " bytes)");
      }
      if (!w->outbound.entries.empty()) bad(w->address.view(), " has deferred sends left");
      if (!w->processing.empty()) bad(w->address.view(), " still processing ", w->processing.size());
    }
    return out;
  }

  // Every client lets go of everything; then nothing may be left anywhere.
  std::string release_all_and_check() {
    for (auto& [client, cv] : clients_) {
      std::vector<Key> keys(cv.wanted.begin(), cv.wanted.end());
      std::sort(keys.begin(), keys.end());
      if (!keys.empty()) release(keys, client);
    }
    opts.fault_window = 0;
    if (!run()) return failure;
    std::string out;
    if (st.task_count() != 0) str_append(out, st.task_count(), " tasks left after every release\n");
    for (const auto& [addr, idx] : live_) {
      if (!nodes_[idx]->data.empty()) str_append(out, addr.view(), " still holds ", nodes_[idx]->data.size(), " keys\n");
    }
    for (const auto& w : st.workers()) {
      if (!w->has_what.empty()) str_append(out, w->address.view(), " has_what not empty\n");
    }
    if (!st.tables().pending_transfers.empty()) str_append(out, "transfers left after every release\n");
    return out;
  }

  // The last actions, oldest first, for a failure message.
  std::string recent() const {
    std::string out;
    for (const auto& line : trace_) str_append(out, "  ", line, "\n");
    return out;
  }

  fault::ClientView& client(std::string_view id) { return clients_[std::string(id)]; }
  size_t live_workers() const { return live_.size(); }

  std::mt19937_64 rng;
  FaultOptions opts;
  // Keys whose execution fails, with the text the worker reports.
  std::map<std::string, std::string> fail_keys;
  int64_t result_nbytes = 100;
  std::optional<uint64_t> memory_limit;
  // How many recent actions a failure shows (LORVIK_FAULT_TRACE).
  size_t trace_limit = 60;
  // A key whose transfer records and holders the trace follows (LORVIK_FAULT_WATCH).
  std::string watch;
  std::string failure;
  // What happened, counted by kind.
  std::map<std::string, uint64_t> counts;

 private:
  std::shared_ptr<ManualClock> clock_;

 public:
  SchedulerState st;

 private:
  bool pct(uint32_t p) { return rng() % 100 < p; }
  size_t pick(size_t n) { return static_cast<size_t>(rng() % n); }

  void note(std::string line) {
    if (trace_.size() >= trace_limit) trace_.pop_front();
    trace_.push_back(std::move(line));
  }
  void fail(std::string text) {
    if (failure.empty()) failure = std::move(text);
  }

  // Hands a scheduler call's output to the peers, validating first.
  void route(Outbox out) {
    ++calls_;
    if (failure.empty()) {
      if (auto e = st.try_validate_state()) {
        fail(str_cat("validation: ", e->display()));
        if (!watch.empty()) {
          for (size_t i = st.tables().events.size() > 400 ? st.tables().events.size() - 400 : 0; i < st.tables().events.size(); ++i) {
            const Event& ev = st.tables().events.at(i);
            if (!ev.involves_key(watch)) continue;
            if (auto* t = std::get_if<event::Transition>(&ev.data)) {
              note(str_cat("  event ", t->key.view(), " ", to_string(t->from_state), " -> ", to_string(t->to_state)));
            } else {
              note(str_cat("  event ", event_kind_name(ev.kind())));
            }
          }
        }
      }
    }
    if (failure.empty() && !cluster_sums_kept(st)) fail("the cluster sums differ from a walk over the workers and transfers");
    if (!watch.empty()) watch_key();
    for (auto& [addr, list] : out.workers) {
      auto it = live_.find(addr);
      if (it == live_.end()) continue;  // departed peer: the service drops it
      fault::Node& n = *nodes_[it->second];
      for (auto& m : list) {
        if (!opts.crossing_reports) {
          if (auto* f = std::get_if<WorkerMessage::FreeKeys>(&m)) withdraw_reports_about(n, f->keys);
          if (auto* c = std::get_if<WorkerMessage::CancelCompute>(&m)) withdraw_reports_about(n, {c->key});
        }
        n.inbox.emplace_back(calls_, std::move(m));
      }
    }
    for (auto& [cid, list] : out.clients) {
      fault::ClientView& cv = clients_[cid.str()];
      for (auto& m : list) {
        if (auto* k = std::get_if<ClientMessage::KeyInMemory>(&m)) {
          cv.in_memory.insert(k->key);
        } else if (auto* e = std::get_if<ClientMessage::TaskErred>(&m)) {
          cv.erred[e->key] = std::string(e->exception.begin(), e->exception.end());
        } else if (auto* r = std::get_if<ClientMessage::TaskResult>(&m)) {
          cv.results.insert(r->key);
        }
      }
    }
  }

  // One ordinary step chosen at random; false when nothing can happen.
  bool act() {
    std::vector<std::pair<int, size_t>> choices;  // (kind, index)
    for (const auto& [addr, idx] : live_) {
      const fault::Node& n = *nodes_[idx];
      if (!n.inbox.empty()) choices.emplace_back(0, idx);
      if (!n.outbox.empty() && !report_blocked(n)) choices.emplace_back(1, idx);
      if (has_ready(n)) choices.emplace_back(3, idx);
    }
    for (size_t i = 0; i < flights_.size(); ++i) choices.emplace_back(2, i);
    if (choices.empty()) return false;
    // Live workers are kept in a hash map: sort for a reproducible order.
    std::sort(choices.begin(), choices.end());
    auto [kind, index] = choices[pick(choices.size())];
    switch (kind) {
      case 0:
        read_order(*nodes_[index]);
        break;
      case 1:
        deliver_report(*nodes_[index], false);
        break;
      case 2:
        land(index);
        break;
      default:
        compute(*nodes_[index]);
        break;
    }
    if (pct(2)) heartbeat(pick_live());
    return true;
  }

  bool has_ready(const fault::Node& n) const {
    for (const auto& a : n.assigned) {
      if (ready(n, a)) return true;
    }
    return false;
  }
  static bool ready(const fault::Node& n, const fault::Assigned& a) {
    if (!a.deps) return true;
    for (const Key& d : *a.deps) {
      if (!n.data.contains(d)) return false;
    }
    return true;
  }

  std::optional<size_t> pick_live() {
    if (live_.empty()) return std::nullopt;
    std::vector<size_t> ids;
    for (const auto& [addr, idx] : live_) ids.push_back(idx);
    std::sort(ids.begin(), ids.end());
    return ids[pick(ids.size())];
  }

  // Notes every change of the watched key's transfer records and holders.
  void watch_key() {
    const Key k(watch);
    std::string now;
    std::vector<std::string> parts;
    for (const auto& [pair, rec] : st.tables().pending_transfers) {
      if (pair.first != k) continue;
      auto lease = st.tables().pending_transfer_started.find(pair);
      parts.push_back(str_cat("record to ", pair.second.view(), " from ", rec.source.view(), " count ", rec.count,
                              lease == st.tables().pending_transfer_started.end() ? " no lease" : " leased"));
    }
    for (const auto& [pair, start] : st.tables().pending_transfer_started) {
      if (pair.first == k && !st.tables().pending_transfers.contains(pair)) parts.push_back(str_cat("bare lease to ", pair.second.view()));
    }
    if (const TaskState* ts = st.task(k)) {
      std::string holders;
      for (const Address& h : ts->who_has) str_append(holders, h.view(), " ");
      parts.push_back(str_cat(to_string(ts->state), " on ", holders));
    }
    std::sort(parts.begin(), parts.end());
    for (const auto& p : parts) str_append(now, p, "; ");
    if (now != watched_) note(str_cat("  [", watch, "] ", now));
    watched_ = now;
  }

  // ---- a worker reads one order ----
  void read_order(fault::Node& n) {
    WorkerMessage m = std::move(n.inbox.front().second);
    const uint64_t sent_at = n.inbox.front().first;
    n.inbox.pop_front();
    const size_t self = live_.at(n.address);
    if (auto* c = std::get_if<WorkerMessage::ComputeTask>(&m)) {
      note(str_cat(n.address.view(), " takes ", c->key.view()));
      std::erase_if(n.assigned, [&](const fault::Assigned& a) { return a.key == c->key; });
      n.assigned.push_back(fault::Assigned{c->key, c->dependencies, c->release_on_complete});
    } else if (auto* sd = std::get_if<WorkerMessage::SendData>(&m)) {
      std::vector<Key> missing;
      auto dest = live_.find(sd->to_worker);
      for (const Key& k : sd->keys) {
        if (!n.data.contains(k)) {
          missing.push_back(k);
        } else if (dest == live_.end()) {
          // Nobody answers at that address: the send fails at once.
          n.outbox.push_back(fault::SendFailed{{k}, sd->to_worker, "connection refused"});
        } else {
          flights_.push_back(fault::Flight{k, self, dest->second, sent_at});
        }
      }
      note(str_cat(n.address.view(), " sends ", debug_key_list(sd->keys), " to ", sd->to_worker.view()));
      if (!missing.empty()) {
        ++counts["data not found"];
        n.outbox.push_back(fault::SendFailed{missing, sd->to_worker, "data not found on source worker"});
      }
    } else if (auto* fk = std::get_if<WorkerMessage::FreeKeys>(&m)) {
      if (!opts.crossing_reports) withdraw_reports_about(n, fk->keys);
      note(str_cat(n.address.view(), " frees ", debug_key_list(fk->keys)));
      for (const Key& k : fk->keys) {
        n.data.erase(k);
        n.pending_drop.erase(k);
      }
      n.outbox.push_back(fault::Freed{fk->keys});
    } else if (auto* cc = std::get_if<WorkerMessage::CancelCompute>(&m)) {
      note(str_cat(n.address.view(), " cancels ", cc->key.view()));
      std::erase_if(n.assigned, [&](const fault::Assigned& a) { return a.key == cc->key; });
      n.data.erase(cc->key);
      if (!opts.crossing_reports) withdraw_reports_about(n, {cc->key});
      n.outbox.push_back(fault::Freed{{cc->key}});
    } else if (auto* gd = std::get_if<WorkerMessage::GetData>(&m)) {
      for (const Key& k : gd->keys) n.pending_gets.emplace_back(k, gd->for_client);
      answer_gets(n);
    } else if (auto* rd = std::get_if<WorkerMessage::ReceiveData>(&m)) {
      std::vector<Key> keys;
      for (auto& entry : rd->keys) {
        n.data.insert(std::get<0>(entry));
        n.pending_drop.erase(std::get<0>(entry));
        keys.push_back(std::get<0>(entry));
      }
      note(str_cat(n.address.view(), " receives scattered ", debug_key_list(keys)));
      n.outbox.push_back(fault::Received{keys, rd->from_worker});
      answer_gets(n);
    }
  }

  static bool names_any(const fault::Report& r, const KeyList& keys) {
    auto any = [&](const Key& k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
    if (auto* f = std::get_if<fault::Finished>(&r)) return any(f->spec.key);
    if (auto* d = std::get_if<fault::Received>(&r)) return std::any_of(d->keys.begin(), d->keys.end(), any);
    return false;
  }

  // Takes back the worker's undelivered reports that hold `keys`: data
  // received and results computed, which an order to drop them overrides.
  void withdraw_reports_about(fault::Node& n, const KeyList& keys) {
    auto any = [&](const Key& k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
    std::erase_if(n.outbox, [&](fault::Report& r) {
      if (auto* f = std::get_if<fault::Finished>(&r); f && any(f->spec.key)) {
        note(str_cat(n.address.view(), " takes back its report of ", f->spec.key.view()));
        for (const Key& k : f->spec.released_keys) n.pending_drop.erase(k);
        return true;
      }
      if (auto* d = std::get_if<fault::Received>(&r)) {
        std::erase_if(d->keys, any);
        return d->keys.empty();
      }
      return false;
    });
  }

  // Whether the next report names a key the worker has an unread order to
  // drop: it waits until the worker has read it (and withdraws it then).
  bool report_blocked(const fault::Node& n) const { return !n.outbox.empty() && blocked(n, n.outbox.front()); }
  bool blocked(const fault::Node& n, const fault::Report& r) const {
    if (opts.crossing_reports) return false;
    for (const auto& [at, m] : n.inbox) {
      if (auto* f = std::get_if<WorkerMessage::FreeKeys>(&m); f && names_any(r, f->keys)) return true;
      if (auto* c = std::get_if<WorkerMessage::CancelCompute>(&m); c && names_any(r, {c->key})) return true;
    }
    return false;
  }

  void answer_gets(fault::Node& n) {
    std::erase_if(n.pending_gets, [&](const std::pair<Key, ClientId>& g) {
      if (!n.data.contains(g.first)) return false;
      n.outbox.push_back(fault::ForClient{g.first, g.second});
      return true;
    });
  }

  // ---- data lands ----
  void land(size_t i) {
    fault::Flight f = flights_[i];
    flights_.erase(flights_.begin() + static_cast<std::ptrdiff_t>(i));
    fault::Node& from = *nodes_[f.from];
    fault::Node& to = *nodes_[f.to];
    if (!to.alive) {
      // The peer went away mid-send: the sender hears of it, if it lives.
      if (from.alive) from.outbox.push_back(fault::SendFailed{{f.key}, to.address, "connection reset by peer"});
      note(str_cat(f.key.view(), " to dead ", to.address.view(), " fails"));
      return;
    }
    // Delivery is causal: orders the scheduler sent the receiver before it
    // ordered this send reach the receiver first. Without that, a free order
    // sent earlier could reach the worker after a fresh copy of the same key
    // and drop it while the scheduler counts it as held.
    while (!to.inbox.empty() && to.inbox.front().first < f.ordered_at && failure.empty()) read_order(to);
    note(str_cat(f.key.view(), " lands on ", to.address.view(), " from ", from.address.view()));
    to.data.insert(f.key);
    to.pending_drop.erase(f.key);
    to.outbox.push_back(fault::Received{{f.key}, from.address});
    answer_gets(to);
  }

  // ---- a worker runs one ready task ----
  void compute(fault::Node& n) {
    std::vector<size_t> readies;
    for (size_t i = 0; i < n.assigned.size(); ++i) {
      if (ready(n, n.assigned[i])) readies.push_back(i);
    }
    const size_t i = readies[pick(readies.size())];
    fault::Assigned a = std::move(n.assigned[i]);
    n.assigned.erase(n.assigned.begin() + static_cast<std::ptrdiff_t>(i));
    auto f = fail_keys.find(a.key.str());
    if (f != fail_keys.end()) {
      note(str_cat(n.address.view(), " fails ", a.key.view()));
      n.outbox.push_back(fault::Erred{a.key, f->second});
      return;
    }
    n.data.insert(a.key);
    n.pending_drop.erase(a.key);
    TaskFinishedSpec spec;
    spec.key = a.key;
    spec.nbytes = result_nbytes;
    const uint64_t start = clock_->wall;
    spec.startstops.push_back(Startstop{StartstopAction::Compute, start, start + 1'000'000});
    if (opts.speculative_release) {
      for (const Key& r : a.release_on_complete) {
        bool used = false;
        for (const auto& other : n.assigned) {
          if (other.deps && std::find(other.deps->begin(), other.deps->end(), r) != other.deps->end()) used = true;
        }
        if (used || !n.data.contains(r)) continue;
        // Dropped as the report leaves (deliver_report): a report taken back
        // drops nothing.
        n.pending_drop.insert(r);
        spec.released_keys.push_back(r);
        ++counts["speculative release"];
      }
    }
    note(str_cat(n.address.view(), " computes ", a.key.view(),
                 spec.released_keys.empty() ? "" : str_cat(" dropping ", debug_key_list(spec.released_keys))));
    n.outbox.push_back(fault::Finished{std::move(spec)});
    answer_gets(n);
  }

  // ---- a report reaches the scheduler ----
  void deliver_report(fault::Node& n, bool duplicate) {
    fault::Report r;
    if (duplicate) {
      r = n.delivered[pick(n.delivered.size())];
      if (blocked(n, r)) return;
    } else {
      r = std::move(n.outbox.front());
      n.outbox.pop_front();
      if (n.delivered.size() >= 16) n.delivered.pop_front();
      n.delivered.push_back(r);
    }
    const Address& w = n.address;
    const char* tag = duplicate ? "again: " : "";
    if (auto* f = std::get_if<fault::Finished>(&r)) {
      // A repeated report is only ever a true one: the worker still holds it.
      if (duplicate && !n.data.contains(f->spec.key)) return;
      if (duplicate) f->spec.released_keys.clear();
      for (const Key& k : f->spec.released_keys) {
        if (n.pending_drop.erase(k)) n.data.erase(k);
      }
      note(str_cat(tag, w.view(), " reports ", f->spec.key.view(), " done"));
      route(drive(st).handle_tasks_finished(w, {f->spec}));
    } else if (auto* e = std::get_if<fault::Erred>(&r)) {
      note(str_cat(tag, w.view(), " reports ", e->key.view(), " erred"));
      Bytes exc(e->text.begin(), e->text.end());
      route(drive(st).handle_task_erred(e->key, w, exc, "Traceback\n  boom\n"));
    } else if (auto* d = std::get_if<fault::Received>(&r)) {
      std::vector<Key> keys;
      for (const Key& k : d->keys) {
        if (!duplicate || n.data.contains(k)) keys.push_back(k);
      }
      if (keys.empty()) return;
      note(str_cat(tag, w.view(), " confirms ", debug_key_list(keys), " from ", d->from.view()));
      route(drive(st).handle_data_received(keys, d->from, w));
    } else if (auto* s = std::get_if<fault::SendFailed>(&r)) {
      std::vector<Key> keys;
      const bool not_found = s->reason.find("data not found") != std::string::npos;
      for (const Key& k : s->keys) {
        if (!duplicate || !not_found || !n.data.contains(k)) keys.push_back(k);
      }
      if (keys.empty()) return;
      note(str_cat(tag, w.view(), " failed to send ", debug_key_list(keys), " to ", s->to.view(), ": ", s->reason));
      route(drive(st).handle_transfer_failed(keys, w, s->to, s->reason));
    } else if (auto* fr = std::get_if<fault::Freed>(&r)) {
      if (duplicate) return;  // an acknowledgement is news once
      note(str_cat(w.view(), " acknowledges dropping ", debug_key_list(fr->keys)));
      route(drive(st).handle_keys_freed(fr->keys, w));
    } else if (auto* c = std::get_if<fault::ForClient>(&r)) {
      if (duplicate) return;
      SerializedValue v;
      v.header = {1, 2, 3};
      route(drive(st).handle_data_for_client(c->key, std::move(v), c->client));
    }
  }

  // ---- faults ----
  void fault_step() {
    switch (rng() % 10) {
      case 0:
        if (kills_ < opts.max_kills && !live_.empty()) {
          ++kills_;
          kill(*pick_live(), pct(50));
        }
        break;
      case 1:
        if (live_.size() < 8) {
          // A fresh address, or the address of a worker that died.
          std::optional<std::string> addr;
          if (!dead_addresses_.empty() && pct(50)) addr = dead_addresses_[pick(dead_addresses_.size())];
          if (addr && live_.contains(Address(*addr))) addr.reset();
          ++counts["worker joins"];
          add_worker(1 + rng() % 3, addr);
        }
        break;
      case 2:
        if (!flights_.empty()) {
          // The send breaks on the way; the sender reports it.
          size_t i = pick(flights_.size());
          fault::Flight f = flights_[i];
          flights_.erase(flights_.begin() + static_cast<std::ptrdiff_t>(i));
          static const char* kReasons[] = {"connection reset by peer", "stream closed", "deserialization failed"};
          fault::Node& from = *nodes_[f.from];
          if (from.alive) {
            from.outbox.push_back(fault::SendFailed{{f.key}, nodes_[f.to]->address, kReasons[rng() % 3]});
          }
          ++counts["transfer failed"];
          note(str_cat("send of ", f.key.view(), " breaks"));
        }
        break;
      case 3:
        if (!flights_.empty()) {
          // The send goes silent: only the lease can tell.
          size_t i = pick(flights_.size());
          note(str_cat("send of ", flights_[i].key.view(), " goes silent"));
          flights_.erase(flights_.begin() + static_cast<std::ptrdiff_t>(i));
          ++counts["transfer silent"];
        }
        break;
      case 4:
        ++counts["timeout"];
        expire_after_timeout();
        break;
      case 5:
        if (auto idx = pick_live(); idx && !nodes_[*idx]->delivered.empty()) {
          ++counts["duplicate"];
          deliver_report(*nodes_[*idx], true);
        }
        break;
      case 6:
        release_some();
        break;
      case 7:
        if (pct(50)) {
          desire_some();
        } else {
          resubmit_some();
        }
        break;
      case 8:
        // A worker restarts and registers again under its address before its
        // old connection is seen to drop.
        if (kills_ < opts.max_kills && !live_.empty()) {
          ++kills_;
          ++counts["restart"];
          add_worker(1 + rng() % 3, nodes_[*pick_live()]->address.str());
        }
        break;
      default:
        heartbeat(pick_live());
        break;
    }
  }

  void kill(size_t idx, bool flush_first) {
    fault::Node& n = *nodes_[idx];
    if (flush_first) {
      while (!n.outbox.empty() && failure.empty()) deliver_report(n, false);
    }
    note(str_cat("kill ", n.address.view(), flush_first ? " (reports flushed)" : ""));
    ++counts["kill"];
    n.alive = false;
    n.inbox.clear();
    n.outbox.clear();
    n.assigned.clear();
    n.data.clear();
    n.pending_gets.clear();
    // Data already on the wire from it may still land; the rest is lost.
    std::erase_if(flights_, [&](const fault::Flight& f) { return f.from == idx && pct(50); });
    live_.erase(n.address);
    dead_addresses_.push_back(n.address.str());
    // Its connection ends: the scheduler removes it and stops awaiting it for restarts.
    route(drive(st).remove_worker(n.address));
  }

  void release_some() {
    for (auto& [client, cv] : clients_) {
      if (cv.wanted.empty() || !pct(50)) continue;
      std::vector<Key> keys(cv.wanted.begin(), cv.wanted.end());
      std::sort(keys.begin(), keys.end());
      std::vector<Key> drop;
      for (const Key& k : keys) {
        if (pct(15)) drop.push_back(k);
      }
      if (!drop.empty()) {
        ++counts["release"];
        release(drop, client);
      }
      return;
    }
  }

  // A client submits one of the graphs again, wanting keys it let go of.
  void resubmit_some() {
    if (graphs_.empty()) return;
    const auto& [client, specs] = graphs_[pick(graphs_.size())];
    const fault::ClientView& cv = clients_[client];
    std::vector<Key> keys;
    for (const auto& t : specs) {
      if (!cv.wanted.contains(t.key) && pct(30)) keys.push_back(t.key);
    }
    if (keys.empty()) return;
    // Only what the keys need: a submitted task nothing needs would stay.
    KeyHashSet needed(keys.begin(), keys.end());
    for (auto t = specs.rbegin(); t != specs.rend(); ++t) {  // dependencies come first
      if (needed.contains(t->key)) needed.insert(t->dependencies.begin(), t->dependencies.end());
    }
    std::vector<TaskSpec> again;
    for (const auto& t : specs) {
      if (needed.erase(t.key)) again.push_back(t);
    }
    // Inputs from outside the graph (scattered data) may be gone for good; a
    // client holding nothing of them would not submit their users again.
    if (!needed.empty()) return;
    ++counts["resubmit"];
    const std::string c = client;  // submit() may grow graphs_
    submit(again, keys, c);
  }

  void desire_some() {
    for (auto& [client, cv] : clients_) {
      if (cv.wanted.empty()) continue;
      std::vector<Key> keys(cv.wanted.begin(), cv.wanted.end());
      std::sort(keys.begin(), keys.end());
      ++counts["desire"];
      desire(keys[pick(keys.size())], client);
      return;
    }
  }

  void heartbeat(std::optional<size_t> idx) {
    if (!idx) return;
    // Counters that steer no decision, rising with the calls, so the
    // cluster sums see reports replace reports.
    WorkerMetrics m;
    m.spill_count = calls_;
    m.exec_call_ns = calls_ * 1000;
    m.send_count = calls_ + *idx;
    m.bytes_sent = calls_ * 10;
    route(drive(st).handle_heartbeat(nodes_[*idx]->address, std::move(m)));
  }
  void heartbeat_all() {
    std::vector<size_t> ids;
    for (const auto& [addr, idx] : live_) ids.push_back(idx);
    std::sort(ids.begin(), ids.end());
    for (size_t i : ids) heartbeat(i);
  }

  // Time passes beyond the transfer timeout and the service's expiry pass
  // runs: every lease that old, grouped by (source, destination).
  void expire_after_timeout() {
    clock_->advance(kFaultTransferTimeoutNs + 1'000'000'000);
    note("time passes: leases expire");
    for (const auto& g : access(st).overdue_transfer_leases(clock_->wall_ns(), kFaultTransferTimeoutNs)) {
      note(str_cat("lease of ", debug_key_list(g.keys), " ", g.source.view(), " -> ", g.destination.view(),
                   " expires"));
    }
    route(st.tick(clock_->wall_ns()));
  }

  std::string watched_;
  std::vector<std::unique_ptr<fault::Node>> nodes_;
  boost::unordered_flat_map<Address, size_t, KeyHash> live_;
  std::vector<std::string> dead_addresses_;
  std::vector<fault::Flight> flights_;
  std::vector<std::pair<std::string, std::vector<TaskSpec>>> graphs_;
  std::map<std::string, fault::ClientView> clients_;
  std::deque<std::string> trace_;
  size_t next_worker_ = 0;
  size_t kills_ = 0;
  size_t actions_ = 0;
  uint64_t calls_ = 0;
};

}  // namespace lorvik::scheduler::sim
