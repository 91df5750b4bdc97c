/*
 * Measures the worker record and reports on it: memory pressure, the pause switch, spill file
 * names, spans and a consistency check. The byte counters and limits feed memory_fraction_with,
 * whose result drives update_pause_state, while memory_test weighs managed and process memory by
 * itself to ask for spilling. The pause switch lives in `paused` and `paused_since`, so a call
 * acts only when the state flips, and the end of a pause may become a span through the hooks.
 * validate recomputes the byte counters and compares heaps, key sets and task states with one
 * another, changing nothing.
 */
#include "worker/state/state.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/settings/settings.h"
#include "core/util/debug_text.h"
#include "core/util/numeric.h"

namespace lorvik::worker {

// Keys come out in the hash set's iteration order, so two equal sets may print differently. An
// empty set gives {}.
std::string debug_keys(const KeySet& keys) {
  std::string out = "{";
  bool first = true;
  for (const Key& k : keys) {
    if (!first) out += ", ";
    first = false;
    append_debug_str(out, k.view());
  }
  out += "}";
  return out;
}

std::string_view worker_task_state_name(WorkerTaskState s) { return to_string(s); }

// Mixes in the priority because equality covers it too: one key queued at two priorities makes two
// entries. The odd multipliers spread small priorities over the high bits, and the cast through
// uint32_t keeps a negative second part from sign-extending over the upper half. Priority (0, 0)
// leaves the key's hash as it is.
size_t ReadyTaskHash::operator()(const ReadyTask& t) const noexcept {
  uint64_t h = t.key.hash();
  h ^= static_cast<uint64_t>(t.priority.first) * 0x9e3779b97f4a7c15ULL;
  h ^= static_cast<uint64_t>(static_cast<uint32_t>(t.priority.second)) * 0xc2b2ae3d27d4eb4fULL;
  return static_cast<size_t>(h);
}

WorkerInstruction to_scheduler(SchedulerMessage msg) {
  return WorkerInstruction(WorkerInstruction::SendToScheduler{std::make_unique<SchedulerMessage>(std::move(msg))});
}

// An empty `out` takes over the buffer of `more` whole, giving up its own reserved capacity.
// Otherwise the instructions are moved behind the existing ones, keeping their order. With 7 held
// in a capacity of 8 and 2 to add, 9 does not fit, so max(9, 16) = 16 is reserved.
void append(Instructions& out, Instructions&& more) {
  if (more.empty()) return;
  if (out.empty()) {
    out = std::move(more);
    return;
  }
  // Grown geometrically: a list that collects an event's or a batch's
  // instructions a few at a time would otherwise move to a fresh buffer on
  // every append.
  if (out.capacity() < out.size() + more.size()) out.reserve(std::max(out.size() + more.size(), 2 * out.capacity()));
  for (auto& i : more) out.push_back(std::move(i));
}

namespace {

// `{:.N}` of a double: the exact binary value rounded half to even.
void append_fixed(std::string& out, double v, int precision) {
  // The largest finite double has 309 digits before the point; with a sign and the point that
  // leaves room for 89 decimals, far more than the 0 or 1 asked for here.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  out.append(buf, r.ptr);
}

}  // namespace

Settings Settings::from_env(SharedString address, uint64_t nthreads) {
  Settings s;
  s.address = std::move(address);
  s.nthreads = nthreads;
  s.spill_fraction = settings::once<settings::kSpillFraction>();
  s.spill_target_fraction = settings::once<settings::kSpillTargetFraction>();
  s.log_buffer_capacity = settings::kLogBufferCapacity.read();
  return s;
}

namespace {

// Key "a/b" with sequence number 7 and ".spill" gives "a_b_7.spill". Key "a_b" would give the same
// name, so uniqueness rests on the sequence number: callers must not reuse one for files of the
// same kind in a directory.
std::string file_name(std::string_view key, uint64_t seq, std::string_view suffix) {
  // A directory entry holds at most 255 bytes on the file systems we run on.
  constexpr size_t kMaxName = 255;
  std::string name;
  name.reserve(key.size() + 28);
  bool safe = key.find('\0') == std::string_view::npos;
  for (char c : key) name += c == '/' ? '_' : c;
  str_append(name, "_", seq, suffix);
  // The length is tested on the finished name, since the sequence number and suffix count towards
  // the limit as well.
  if (safe && name.size() <= kMaxName) return name;
  // FNV-1a of the key's bytes: stable across runs, and the sequence number
  // keeps names unique even when two keys share a hash.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  char hex[17];
  // Fills from the last digit backwards, lowest four bits first, so leading zeros are kept and the
  // hash always takes 16 characters. The whole hashed name then stays far below the limit,
  // whatever the key's length.
  for (int i = 15; i >= 0; --i) {
    hex[i] = "0123456789abcdef"[h & 0xf];
    h >>= 4;
  }
  hex[16] = '\0';
  return str_cat("key-", std::string_view(hex, 16), "_", seq, suffix);
}

}  // namespace

std::string spill_file_name(std::string_view key, uint64_t seq) { return file_name(key, seq, ".spill"); }

std::string received_file_name(std::string_view key, uint64_t seq) { return file_name(key, seq, "_recv.spill"); }

// A null `hooks` is replaced by the default implementation, so the other methods dereference
// hooks_ without a check.
WorkerStateData::WorkerStateData(Settings settings, std::shared_ptr<Hooks> hooks)
    : address(std::move(settings.address)),
      nthreads(settings.nthreads),
      spill_fraction(settings.spill_fraction),
      spill_target_fraction(settings.spill_target_fraction),
      log_buffer(settings.log_buffer_capacity),
      hooks_(hooks ? std::move(hooks) : std::make_shared<Hooks>()) {}

// Takes the larger of the two quotients, so whichever limit is closer decides. With limit 1000,
// managed 300, process 500 and incoming 100, the first is (500 + 100) / 1000 = 0.6; a cgroup at
// 1500 of 2000 gives 1600 / 2000 = 0.8, which is returned. A maximum of 0 counts as unknown, which
// also avoids dividing by zero, and the saturating sums keep a huge `incoming` from wrapping round
// to a low figure.
std::optional<double> WorkerStateData::memory_fraction_with(uint64_t incoming) const {
  std::optional<double> cgroup;
  if (cgroup_memory_max && *cgroup_memory_max > 0) {
    cgroup = static_cast<double>(sat_add_u64(cgroup_nonreclaimable_bytes, incoming)) /
             static_cast<double>(*cgroup_memory_max);
  }
  if (memory_limit && *memory_limit > 0) {
    double f = static_cast<double>(sat_add_u64(std::max(managed_bytes, process_rss_bytes), incoming)) /
               static_cast<double>(*memory_limit);
    return cgroup ? std::max(f, *cgroup) : f;
  }
  return cgroup;
}

bool WorkerStateData::memory_test() const {
  if (!memory_limit || *memory_limit == 0) return false;
  double limit = static_cast<double>(*memory_limit);
  double managed = static_cast<double>(managed_bytes) / limit;
  double process = static_cast<double>(process_rss_bytes) / limit;
  return managed > spill_fraction || (process > kProcessSpillFraction && managed > spill_target_fraction);
}

namespace {

// A span of the state machine's own, with a fresh id from the hooks and no keys.
SpanEvent state_span(Hooks& hooks, const char* name, TraceContext ctx, uint64_t start_ns, uint64_t end_ns) {
  SpanEvent ev;
  ev.trace_id = ctx.trace_id;
  ev.span_id = hooks.next_span_id();
  ev.parent_span_id = ctx.span_id;
  ev.name = name;
  ev.start_ns = start_ns;
  ev.end_ns = end_ns;
  return ev;
}

}  // namespace

// The tracing check must come before state_span, which already draws a span id from the hooks.
void WorkerStateData::record_span(const char* name, TraceContext ctx, uint64_t start_ns, uint64_t end_ns,
                                  std::vector<std::string> keys) {
  if (!hooks_->tracing_enabled()) return;
  SpanEvent ev = state_span(*hooks_, name, ctx, start_ns, end_ns);
  ev.keys = std::move(keys);
  hooks_->record_span(std::move(ev));
}

void WorkerStateData::record_key_span(const char* name, TraceContext ctx, uint64_t start_ns, uint64_t end_ns,
                                      std::string_view key) {
  if (!hooks_->tracing_enabled()) return;
  hooks_->record_span_with_key(state_span(*hooks_, name, ctx, start_ns, end_ns), key);
}

// Returns true only when the state flipped. With no known limit the state stays as it is, even
// when paused.
bool WorkerStateData::update_pause_state() {
  auto fraction = memory_fraction();
  if (!fraction) return false;
  // Two thresholds keep the worker from flapping. With the defaults it pauses above 0.8 and
  // resumes below 0.78, so at 0.79 a paused worker stays paused and a running one keeps running.
  bool now_paused = paused ? *fraction >= resume_fraction : *fraction > pause_fraction;
  if (now_paused == paused) return false;
  paused = now_paused;
  uint64_t now = hooks_->wall_now_ns();
  if (paused) {
    ++pause_count;
    paused_since = now;
    // Asking first spares building the text when nobody wants it. The MB figures are decimal,
    // bytes divided by 1e6.
    if (hooks_->log_enabled(LogLevel::Warn, "memory")) {
      std::string text = "Worker paused (";
      append_fixed(text, *fraction * 100.0, 1);
      text += "%): managed=";
      append_fixed(text, static_cast<double>(managed_bytes) / 1e6, 1);
      text += "MB process=";
      append_fixed(text, static_cast<double>(process_rss_bytes) / 1e6, 1);
      text += "MB limit=";
      if (memory_limit) {
        append_fixed(text, static_cast<double>(*memory_limit) / 1e6, 0);
        text += "MB";
      } else {
        text += "none";
      }
      text += " | cgroup nonreclaim=";
      append_fixed(text, static_cast<double>(cgroup_nonreclaimable_bytes) / 1e6, 1);
      text += "MB current=";
      append_fixed(text, static_cast<double>(cgroup_current_bytes) / 1e6, 1);
      text += "MB max=";
      if (cgroup_memory_max) {
        append_fixed(text, static_cast<double>(*cgroup_memory_max) / 1e6, 0);
        text += "MB";
      } else {
        text += "max";
      }
      str_append(text, " | pause #", pause_count, ", data=", data.size(), ", ready=", ready.len(),
                 ", exec=", executing.size());
      hooks_->log(LogLevel::Warn, "memory", std::move(text));
    }
  } else {
    // Copied before the reset, because the span below still needs the start time.
    std::optional<uint64_t> began = paused_since;
    paused_since.reset();
    if (began) {
      // The wall clock can be set back during a pause; the length is then 0 instead of a huge
      // wrapped number. Pauses of one millisecond or less leave no span.
      uint64_t lasted = now > *began ? now - *began : 0;
      if (lasted > 1'000'000) record_span("worker.paused", TraceContext{}, *began, now, {});
    }
    if (hooks_->log_enabled(LogLevel::Info, "memory")) {
      std::string text = "Worker resumed: memory ";
      append_fixed(text, *fraction * 100.0, 1);
      text += "% < ";
      append_fixed(text, resume_fraction * 100.0, 0);
      text += "% threshold";
      hooks_->log(LogLevel::Info, "memory", std::move(text));
    }
  }
  return true;
}

// The in-memory slot decides alone: if its size is missing the answer is none, even when a spill
// entry for the key records one.
std::optional<uint64_t> WorkerStateData::data_size(const Key& key) const {
  if (auto it = data.find(key); it != data.end()) return it->second.size;
  if (auto it = spilled.find(key); it != spilled.end() && it->second.sized) return it->second.size;
  return std::nullopt;
}

// Stops at the first broken rule, so later rules may be broken too. The byte totals use the same
// saturating addition as the other memory figures.
std::optional<std::string> WorkerStateData::validate() const {
  auto named = [](std::string_view what, const Key& key) { return str_cat(what, ": ", debug_str(key.view())); };

  uint64_t managed = 0;
  for (const auto& [key, slot] : data) {
    if (!slot.size) return named("value in memory without a size", key);
    managed = sat_add_u64(managed, *slot.size);
    // Both places may hold a key only while its unspill is under way.
    if (spilled.contains(key) && !unspilling.contains(key)) return named("key both in memory and on disk", key);
  }
  if (managed != managed_bytes) {
    return str_cat("managed_bytes ", managed_bytes, " differs from the stored sizes ", managed);
  }
  uint64_t on_disk = 0;
  for (const auto& [key, entry] : spilled) {
    // An unsized entry has size 0 and so adds nothing to the total.
    on_disk = sat_add_u64(on_disk, entry.size);
    if (!entry.sized && !data.contains(key) && !unspilling.contains(key))
      return named("spilled key without a size", key);
  }
  if (on_disk != current_spilled_bytes) {
    return str_cat("current_spilled_bytes ", current_spilled_bytes, " differs from the spilled sizes ", on_disk);
  }

  // The marks qualify an operation in flight, so each marked key must still be in the matching
  // in-flight set.
  auto subset = [&](const KeySet& marks, const KeySet& flight, std::string_view what) -> std::optional<std::string> {
    for (const auto& k : marks)
      if (!flight.contains(k)) return named(what, k);
    return std::nullopt;
  };
  if (auto e = subset(freed_while_spilling, spilling, "freed_while_spilling names a key not spilling")) return e;
  if (auto e = subset(restored_while_spilling, spilling, "restored_while_spilling names a key not spilling")) return e;
  if (auto e = subset(freed_while_unspilling, unspilling, "freed_while_unspilling names a key not unspilling"))
    return e;
  if (auto e = subset(restored_while_unspilling, unspilling, "restored_while_unspilling names a key not unspilling"))
    return e;
  if (auto e = subset(freed_while_receiving, receiving_to_disk, "freed_while_receiving names a key not received"))
    return e;
  // Freed and restored contradict each other, so a key may carry at most one of the two marks per
  // operation.
  for (const auto& k : freed_while_spilling)
    if (restored_while_spilling.contains(k)) return named("freed and restored while spilling", k);
  for (const auto& k : freed_while_unspilling)
    if (restored_while_unspilling.contains(k)) return named("freed and restored while unspilling", k);
  // The source must outlive the operation: a value stays in memory while it is being spilled, and
  // a spill entry stays while it is being read back.
  for (const auto& k : spilling)
    if (!data.contains(k)) return named("spilling a key not in memory", k);
  for (const auto& k : unspilling)
    if (!spilled.contains(k)) return named("unspilling a key not on disk", k);
  for (const auto& [k, landed] : landed_while_freed) {
    (void)landed;
    if (!spilling.contains(k) && !unspilling.contains(k))
      return named("landed file kept for a key with nothing in flight", k);
  }
  if (auto e = subset(received_while_cancelled, executing, "received_while_cancelled names a key not executing"))
    return e;

  for (const auto& [key, task] : tasks) {
    if (!(task.key == key)) return named("task record under another key", key);
    // The heaps are searched by key and current priority together. Changing a record's priority
    // without moving its heap entry therefore shows up here as a disagreement, even though the key
    // is still queued.
    bool in_ready = ready.contains(task.ready_task());
    bool in_wod = waiting_on_disk.contains(task.ready_task());
    bool in_waiting = waiting.contains(key);
    if (in_ready != (task.state == WorkerTaskState::Ready)) return named("ready heap disagrees with state", key);
    if (in_wod != (task.state == WorkerTaskState::WaitingOnDisk))
      return named("waiting_on_disk heap disagrees with state", key);
    if (in_waiting != (task.state == WorkerTaskState::Waiting)) return named("waiting set disagrees with state", key);
    // Checked in one direction only: a key may be in `executing` while its record is Released,
    // because a cancelled execution runs on until it reports back.
    if (task.state == WorkerTaskState::Executing && !executing.contains(key))
      return named("executing task not in executing", key);
    if (task.state == WorkerTaskState::Waiting && task.missing_deps.empty())
      return named("waiting task misses nothing", key);
    // A missing input outranks a spilled one: a task waits on disk only once nothing is missing
    // and at least one input is spilled.
    if (task.state == WorkerTaskState::WaitingOnDisk && (task.spilled_deps.empty() || !task.missing_deps.empty()))
      return named("waiting-on-disk task with wrong dependency sets", key);
  }
  // The loop above starts from the task records; these start from the containers and so also catch
  // entries whose record is gone.
  for (const auto& t : ready) {
    auto it = tasks.find(t.key);
    if (it == tasks.end() || it->second.state != WorkerTaskState::Ready) return named("ready member not Ready", t.key);
  }
  for (const auto& t : waiting_on_disk) {
    auto it = tasks.find(t.key);
    if (it == tasks.end() || it->second.state != WorkerTaskState::WaitingOnDisk)
      return named("waiting_on_disk member not WaitingOnDisk", t.key);
  }
  for (const auto& k : waiting) {
    auto it = tasks.find(k);
    if (it == tasks.end() || it->second.state != WorkerTaskState::Waiting) return named("waiting member not Waiting", k);
  }
  // Looser than the loops before it: a key without a record passes, and so does a Released one.
  for (const auto& k : executing) {
    auto it = tasks.find(k);
    if (it != tasks.end() && it->second.state != WorkerTaskState::Executing &&
        it->second.state != WorkerTaskState::Released)
      return named("executing key in a finished state", k);
  }
  // Whoever removes the last dependent must erase the map entry as well.
  for (const auto& [k, set] : dependents) {
    if (set.empty()) return named("empty dependents set kept", k);
  }
  return std::nullopt;
}

}  // namespace lorvik::worker
