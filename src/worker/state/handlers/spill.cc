// The spill planner: under memory pressure, which values to write to spill
// files; for tasks waiting on disk, which spilled inputs to read back. It only
// marks keys as in flight and returns instructions; the pipelines report back.
//
// A spill pass scans every value in memory. The passes of one call differ
// only in the keys the earlier passes chose and in which ready tasks would
// start next, so the scan runs once per call and each pass applies those two
// differences to its result: the outcome is the pass-by-pass rescan's, at the
// cost of one pass over `data`.
#include <charconv>
#include <limits>

#include "core/util/debug_text.h"
#include "worker/state/state.h"

namespace lorvik::worker {

namespace {

// Why a value in memory is not a spill candidate, in the order of the tests.
enum class Reject : uint8_t { Small, Active, Exec, Ready, Pending, Release, WaitingUnspill, None };

struct Counters {
  uint32_t n[7] = {};
  uint32_t& operator[](Reject r) { return n[static_cast<int>(r)]; }
};

constexpr uint32_t kNoPrio = ~uint32_t{0};

std::string fixed0(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  return std::string(buf, r.ptr);
}

int64_t as_signed_floor0(uint64_t v) {
  int64_t s = static_cast<int64_t>(v);
  return s < 0 ? 0 : s;
}

}  // namespace

Instructions WorkerStateData::maybe_do_io() {
  if (!spill_directory) {
    log(LogLevel::Debug, "spill", "No spill directory configured");
    return {};
  }
  if (memory_test() && spilling.size() < kMaxSpilling) {
    bool spilled_any = false;
    Instructions out = plan_spills(spilled_any);
    if (spilled_any) return out;
  }
  return plan_unspills();
}

Instructions WorkerStateData::plan_spills(bool& spilled_any) {
  const size_t slots = kMaxSpilling - spilling.size();
  const uint64_t gen = ++plan_gen_;

  // Every rule but the size and the next-tasks one names a handful of keys:
  // mark those values (the earliest rule wins) instead of testing every value
  // against every rule.
  auto mark = [&](const Key& key, Reject why) {
    auto it = data.find(key);
    if (it == data.end()) return;
    DataSlot& slot = it->second;
    if (slot.plan_gen != gen) {
      slot.plan_gen = gen;
      slot.plan_reject = static_cast<uint8_t>(Reject::None);
      slot.plan_prio = kNoPrio;
    }
    slot.plan_reject = std::min(slot.plan_reject, static_cast<uint8_t>(why));
  };
  for (const KeySet* set : {&spilling, &unspilling, &freed_while_spilling, &freed_while_unspilling,
                            &freed_while_receiving})
    for (const Key& k : *set) mark(k, Reject::Active);
  if (!spill_failed_at.empty()) {
    // A value whose spill just failed sits out a while instead of being
    // retried at once, over and over.
    const uint64_t now = hooks_->wall_now_ns();
    for (const auto& [k, at] : spill_failed_at)
      if (now >= at && now - at < kSpillRetryDelayNs) mark(k, Reject::Active);
  }
  for (const Key& k : executing) {
    auto t = tasks.find(k);
    if (t == tasks.end()) continue;
    for (const Key& d : t->second.dependencies) mark(d, Reject::Exec);
    for (const Key& d : t->second.release_on_complete) mark(d, Reject::Release);
  }
  for (const auto& [k, clients] : pending_sends) mark(k, Reject::Pending);
  for (const ReadyTask& rt : waiting_on_disk) {
    auto t = tasks.find(rt.key);
    if (t == tasks.end()) continue;
    for (const Key& d : t->second.dependencies) mark(d, Reject::WaitingUnspill);
  }

  // Every test but the next-tasks one, which each pass applies itself.
  auto classify = [&](const DataSlot& slot) {
    if (!slot.size || as_signed_floor0(*slot.size) < kMinSpillBytes) return Reject::Small;
    return slot.plan_gen == gen ? static_cast<Reject>(slot.plan_reject) : Reject::None;
  };

  Counters base;
  std::vector<SpillCandidate>& candidates = plan_candidates_;
  candidates.clear();
  for (auto& [key, slot] : data) {
    Reject r = classify(slot);
    if (r != Reject::None) {
      ++base[r];
      continue;
    }
    candidates.push_back(SpillCandidate{&key, as_signed_floor0(*slot.size), std::nullopt, &slot});
  }

  // Earliest dependent priorities, walked from the keys that have dependents.
  if (!candidates.empty() && !dependents.empty()) {
    std::vector<Priority> earliest_of;
    for (const auto& [k, members] : dependents) {
      auto it = data.find(k);
      if (it == data.end()) continue;
      std::optional<Priority> earliest;
      for (const Key& member : members) {
        auto t = tasks.find(member);
        if (t == tasks.end() || !t->second.priority) continue;
        if (!earliest || *t->second.priority < *earliest) earliest = *t->second.priority;
      }
      if (!earliest) continue;
      DataSlot& slot = it->second;
      if (slot.plan_gen != gen) {
        slot.plan_gen = gen;
        slot.plan_reject = static_cast<uint8_t>(Reject::None);
      }
      slot.plan_prio = static_cast<uint32_t>(earliest_of.size());
      earliest_of.push_back(*earliest);
    }
    for (SpillCandidate& c : candidates) {
      if (c.slot->plan_gen == gen && c.slot->plan_prio != kNoPrio) c.earliest = earliest_of[c.slot->plan_prio];
    }
  }

  // Spill order: no dependent priority first, then the dependent that runs
  // soonest, then the larger value.
  auto spills_before = [](const SpillCandidate& a, const SpillCandidate& b) {
    if (a.earliest.has_value() != b.earliest.has_value()) return !a.earliest.has_value();
    if (a.earliest && *a.earliest != *b.earliest) return *a.earliest < *b.earliest;
    return a.size > b.size;
  };

  Instructions out;
  std::vector<const Key*> chosen;
  auto is_chosen = [&](const Key& k) {
    for (const Key* c : chosen)
      if (*c == k) return true;
    return false;
  };
  for (size_t pass = 0; pass < slots; ++pass) {
    // The tasks that would start next: taken out and put back, so among equal
    // priorities they now queue behind the ones that stayed.
    KeySet next_deps;
    size_t free_slots = nthreads > executing.size() ? static_cast<size_t>(nthreads - executing.size()) : 0;
    if (free_slots > 0 && !ready.empty()) {
      std::vector<std::pair<ReadyTask, Priority>> next;
      while (next.size() < free_slots) {
        auto p = ready.pop();
        if (!p) break;
        next.push_back(std::move(*p));
      }
      for (auto& [rt, prio] : next) {
        if (auto t = tasks.find(rt.key); t != tasks.end())
          next_deps.insert(t->second.dependencies.begin(), t->second.dependencies.end());
        ready.push(std::move(rt), prio);
      }
    }

    const SpillCandidate* best = nullptr;
    for (const SpillCandidate& c : candidates) {
      if (best && !spills_before(c, *best)) continue;
      if (!next_deps.empty() && next_deps.contains(*c.key)) continue;
      if (is_chosen(*c.key)) continue;
      best = &c;
    }

    if (!best) {
      if (hooks_->log_enabled(LogLevel::Info, "spill")) {
        Counters counts = base;
        counts[Reject::Active] += static_cast<uint32_t>(chosen.size());
        for (const Key& k : next_deps) {
          auto it = data.find(k);
          if (it == data.end() || is_chosen(k)) continue;
          Reject r = classify(it->second);
          if (r == Reject::Small || r == Reject::Active || r == Reject::Exec) continue;
          if (r != Reject::None) --counts[r];
          ++counts[Reject::Ready];
        }
        hooks_->log(LogLevel::Info, "spill",
                    str_cat("spill_candidate rejections: small=", counts[Reject::Small], ", exec=",
                            counts[Reject::Exec], ", ready=", counts[Reject::Ready], ", pending=",
                            counts[Reject::Pending], ", release=", counts[Reject::Release], ", active=",
                            counts[Reject::Active], ", waiting_unspill=", counts[Reject::WaitingUnspill]));
        hooks_->log(LogLevel::Info, "spill",
                    str_cat("should_spill=true but no spill candidate found (data=", data.size(), ", ready=",
                            ready.len(), ", waiting=", waiting.size(), ", exec=", executing.size(),
                            ", pending_sends=", pending_sends.size(), ")"));
      }
      return out;
    }

    const Key& key = *best->key;
    chosen.push_back(&key);
    ++spill_seq;
    std::string path = *spill_directory;
    if (!path.empty() && path.back() != '/') path += '/';
    path += spill_file_name(key.view(), spill_seq);
    spilling.insert(key);
    log(LogLevel::Trace, "spill", "Spilling ", key.view(), " (data=", data.size(), ", ready=", ready.len(),
        ", waiting=", waiting.size(), ", exec=", executing.size(), ", concurrent=", spilling.size(), ")");
    out.emplace_back(WorkerInstruction::SpillToDisk{std::move(path), key});
    spilled_any = true;
  }
  return out;
}

Instructions WorkerStateData::plan_unspills() {
  const size_t free_slots = nthreads > executing.size() ? static_cast<size_t>(nthreads - executing.size()) : 0;
  const bool idle = ready.empty() && executing.empty();
  const bool wants_work = idle || free_slots > ready.len();
  // Nothing waits on disk (not even a stale heap entry to drop): there is
  // nothing to plan, and only a worker that wants work or is idle has a
  // reason to log, for whoever listens.
  if (waiting_on_disk.heap_entries() == 0 &&
      (!wants_work || !hooks_->log_enabled(LogLevel::Debug, "spill")))
    return {};
  Instructions out;
  const size_t deficit = free_slots > ready.len() ? free_slots - ready.len() : 0;
  const size_t slots = unspilling.size() < kMaxUnspilling ? kMaxUnspilling - unspilling.size() : 0;

  auto phase = [&] {
    if (wants_work && !spilling.empty()) {
      log(LogLevel::Debug, "spill", "Skipping unspill while spills are in flight: spilling=", spilling.size(),
          " waiting_on_disk=", waiting_on_disk.len());
      return;
    }
    if (wants_work && !idle && memory_test()) {
      log(LogLevel::Debug, "spill", "Skipping optional unspill while managed memory is above spill threshold");
      return;
    }
    if (wants_work && !idle && paused) {
      log(LogLevel::Debug, "spill", "Skipping optional unspill while worker is paused: waiting_on_disk=",
          waiting_on_disk.len());
      return;
    }
    if (idle && unspilling.size() >= kMaxUnspilling && hooks_->log_enabled(LogLevel::Debug, "spill")) {
      hooks_->log(LogLevel::Debug, "spill", str_cat("Idle but unspill slots full: unspilling=", debug_keys(unspilling)));
    }
    if (!(wants_work && slots > 0)) {
      if (idle && !waiting_on_disk.empty()) {
        log(LogLevel::Debug, "spill", "Idle with waiting_on_disk=", waiting_on_disk.len(),
            " but want_unspill=", wants_work, " unspill_slots=", slots);
      }
      return;
    }
    for (size_t pass = 0; pass < slots; ++pass) {
      waiting_on_disk.peek();
      if (waiting_on_disk.empty()) return;

      const Key* candidate = nullptr;
      for (const ReadyTask& rt : waiting_on_disk) {
        auto t = tasks.find(rt.key);
        if (t == tasks.end() || t->second.spilled_deps.empty()) continue;
        for (const Key& k : t->second.spilled_deps) {
          if (unspilling.contains(k) || freed_while_spilling.contains(k) || freed_while_unspilling.contains(k) ||
              freed_while_receiving.contains(k))
            continue;
          if (spilled.contains(k)) {
            candidate = &k;
            break;
          }
        }
        if (candidate) break;
      }
      if (!candidate) {
        if (idle && hooks_->log_enabled(LogLevel::Debug, "spill")) {
          hooks_->log(LogLevel::Debug, "spill",
                      str_cat("Idle with waiting_on_disk=", waiting_on_disk.len(),
                              " but no unspill candidate (already unspilling=", debug_keys(unspilling), ")"));
        }
        return;
      }
      const Key key = *candidate;
      const SpillEntry& entry = spilled.find(key)->second;

      // Would reading this value back (with those already on their way) push
      // the worker over its pause threshold? A fully idle worker with nothing
      // on its way ignores this, so that one value can always come back.
      uint64_t incoming = static_cast<uint64_t>(as_signed_floor0(entry.size));
      for (const Key& k : unspilling) {
        if (auto s = spilled.find(k); s != spilled.end()) {
          uint64_t add = static_cast<uint64_t>(as_signed_floor0(s->second.size));
          incoming = incoming > std::numeric_limits<uint64_t>::max() - add ? std::numeric_limits<uint64_t>::max()
                                                                            : incoming + add;
        }
      }
      auto projected = memory_fraction_with(incoming);
      if (projected && *projected > pause_fraction &&
          !(ready.empty() && executing.empty() && unspilling.empty())) {
        log(LogLevel::Debug, "spill", "Skipping unspill of ", key.view(), " - would exceed pause threshold");
        return;
      }

      std::string path = entry.path;
      unspilling.insert(key);
      if (hooks_->log_enabled(LogLevel::Debug, "spill")) {
        std::string memory = "0";
        if (memory_limit && *memory_limit > 0) {
          memory = fixed0(static_cast<double>(std::max(managed_bytes, process_rss_bytes)) /
                          static_cast<double>(*memory_limit) * 100.0);
        }
        hooks_->log(LogLevel::Debug, "spill",
                    str_cat("Unspilling ", key.view(), " (memory=", memory, "%, ready=", ready.len(), "/", nthreads,
                            ", deficit=", deficit, ", concurrent=", unspilling.size(), ")"));
      }
      out.emplace_back(WorkerInstruction::UnspillFromDisk{std::move(path), key});
    }
  };
  phase();

  if (out.empty() && idle && !waiting.empty() && spilling.empty() && unspilling.empty()) {
    log(LogLevel::Debug, "spill", "No runnable work: ready=0, exec=0, waiting=", waiting.size(),
        ", waiting_on_disk=", waiting_on_disk.len(), ", spilled=", spilled.size());
  }
  return out;
}

}  // namespace lorvik::worker
