/*
 * Turns pending tasks into finished task specs in two timed phases. The first numbers the tasks,
 * rewrites their dependencies as index lists and has the ordering code assign a priority to each.
 * The second packs each task's function and arguments into a run specification and adds key,
 * dependencies, priority and trace context. Specs come out in input order, and the first failure
 * ends the whole call without returning any. Keys and dependencies are moved out of the input only
 * in the second phase, since the first refers to them by pointer.
 */
#include "core/pickle/task_specs.h"

#include <limits>
#include <string>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/ordering/order.h"
#include "core/pickle/run_spec.h"
#include "core/tracing/clock.h"
#include "core/tracing/span.h"

namespace lorvik::task_specs {
namespace {

FinalizeError fail(FinalizeErrorCode code, std::string text) { return FinalizeError(code, std::move(text)); }

// Reports a phase and, while tracing is on, times it as a span.
class Phase {
 public:
  Phase(const PhaseCallback* on_phase, const char* phase, const char* span) : span_(span) {
    // Without a callback there is no timing either, even while tracing is on.
    if (!on_phase) return;
    (*on_phase)(phase);
    // The clock starts after the callback, so the callback's own time is not part of the span. A
    // start_ of 0 tells the destructor to record nothing; otherwise it records on early error
    // returns too.
    if (tracing_enabled()) start_ = now_ns();
  }
  ~Phase() {
    if (start_) record_timing_span(span_, start_, now_ns(), {}, std::nullopt, {});
  }
  Phase(const Phase&) = delete;
  Phase& operator=(const Phase&) = delete;

 private:
  const char* span_;
  uint64_t start_ = 0;
};

// `owned` is `tasks` itself when the caller gives them up: their keys and
// dependency lists then move into the specs instead of being copied.
Result<std::vector<TaskSpec>, FinalizeError> finalize(const std::vector<Pending>& tasks, std::vector<Pending>* owned,
                                                      uint64_t trace_id, uint64_t first_fresh_trace_id,
                                                      const PhaseCallback* on_phase, bool* dependencies_first) {
  constexpr uint64_t kIndexLimit = std::numeric_limits<uint32_t>::max();
  std::vector<uint64_t> priorities;
  {
    Phase phase(on_phase, "vovo_order", "scheduler.expand.vovo_order");
    const size_t n = tasks.size();
    if (n > kIndexLimit) return fail(FinalizeErrorCode::TooLarge, "too many tasks for one graph");
    std::vector<Key> keys;
    keys.reserve(n);
    // Points at the keys inside `tasks`, which must stay in place while the map is used. The map
    // is gone before the second phase moves keys out.
    boost::unordered_flat_map<const Key*, uint32_t, KeyPtrHash, KeyPtrEq> position;
    position.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      keys.push_back(tasks[i].key);
      if (!position.emplace(&tasks[i].key, static_cast<uint32_t>(i)).second) {
        return fail(FinalizeErrorCode::DuplicateKey, "duplicate task key " + tasks[i].key.str());
      }
    }
    std::vector<uint32_t> targets;
    std::vector<uint32_t> ends;
    ends.reserve(n);
    std::vector<Key> external;
    boost::unordered_flat_map<Key, uint32_t, std::hash<Key>> external_position;
    // A separate pass, because a task may depend on one that comes later in the input, so all
    // positions must be known first.
    for (size_t j = 0; j < n; ++j) {
      for (const Key& d : tasks[j].deps) {
        // A self-dependency is kept out of the ordering input but stays in the finished spec's
        // dependency list.
        if (d == tasks[j].key) continue;
        uint64_t target;
        if (auto it = position.find(d); it != position.end()) {
          target = it->second;
        } else {
          auto [ext, added] = external_position.emplace(d, static_cast<uint32_t>(external.size()));
          if (added) external.push_back(d);
          // Keys outside the graph are numbered after the tasks. With 3 tasks, the first external
          // key is 3 and the next is 4; a repeated one reuses its number.
          target = n + ext->second;
        }
        // Checked before the push, so both the target and the new edge count stored in `ends` fit
        // in 32 bits.
        if (target > kIndexLimit || targets.size() >= kIndexLimit) {
          return fail(FinalizeErrorCode::TooLarge, "too many tasks and dependencies for one graph");
        }
        targets.push_back(static_cast<uint32_t>(target));
      }
      // The edges of task j run from ends[j - 1], or 0 for the first task, up to ends[j]. If task
      // 1 needs task 0, and task 2 needs task 1 and external key 3, then targets is 0, 1, 3 and
      // ends is 0, 1, 3.
      ends.push_back(static_cast<uint32_t>(targets.size()));
    }
    const std::vector<uint8_t> is_task(n, 1);
    auto ordered = ordering::order_indexed(keys, ends, targets, is_task, external);
    if (!ordered.ok()) return fail(FinalizeErrorCode::Ordering, ordered.error().what());
    priorities = std::move(ordered).value();
    // Written only once ordering has succeeded, so after an earlier failure the caller's flag
    // keeps its old value.
    if (dependencies_first) {
      *dependencies_first = true;
      // `begin` takes ends[j] before j advances, which makes it the start of the next task's
      // edges.
      for (size_t j = 0, begin = 0; j < n && *dependencies_first; begin = ends[j], ++j) {
        for (size_t e = begin; e < ends[j]; ++e) {
          const uint32_t t = targets[e];
          // External targets have no entry in `priorities`, so t < n must be tested first. Equal
          // priorities also clear the flag: a dependency must have a strictly smaller number.
          if (t < n && priorities[t] >= priorities[j]) {
            *dependencies_first = false;
            break;
          }
        }
      }
    }
  }

  Phase phase(on_phase, "build_task_specs", "scheduler.expand.build_task_specs");
  std::vector<TaskSpec> specs;
  specs.reserve(tasks.size());
  // Shared by all tasks to avoid a new buffer for each. It must be cleared before each use, or the
  // previous task's bytes would precede the new pickle; encode_run_spec copies it into the block.
  Bytes scratch;
  for (size_t j = 0; j < tasks.size(); ++j) {
    const Pending& t = tasks[j];
    const uint64_t p = priorities[j];
    // Checked before the narrowing cast below; 2147483647 is the largest priority accepted.
    if (p > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return fail(FinalizeErrorCode::PriorityRange,
                  "task priority " + std::to_string(p) + " is outside the supported i32 range");
    }
    TaskSpec spec;
    // Arguments come in three forms: a ready pickle used as it is, a source that writes them on
    // demand, or a value tree pickled here.
    if (const auto* pickled = std::get_if<SharedBytes>(&t.args)) {
      auto rs = serialization::encode_run_spec(t.function.span(), pickled->span());
      if (!rs.ok()) return fail(FinalizeErrorCode::Pickle, rs.error().what());
      spec.run_spec = std::move(rs).value();
    } else if (const auto* deferred = std::get_if<DeferredArguments>(&t.args)) {
      scratch.clear();
      if (auto written = deferred->source->write_arguments(deferred->index, t.deps, scratch); !written.ok()) {
        return fail(FinalizeErrorCode::Pickle, written.error().what());
      }
      auto rs = serialization::encode_run_spec(t.function.span(), scratch);
      if (!rs.ok()) return fail(FinalizeErrorCode::Pickle, rs.error().what());
      spec.run_spec = std::move(rs).value();
    } else {
      scratch.clear();
      // emit_value writes neither header nor end, so PROTO 4 goes before it and STOP after it.
      // These are the bytes of arguments_pickle, written into the reused buffer.
      scratch.push_back(0x80);
      scratch.push_back(0x04);
      auto emitted = pickle_emit::emit_value(scratch, std::get<pickle_emit::PickleValue>(t.args));
      if (!emitted.ok()) return fail(FinalizeErrorCode::Pickle, emitted.error().what());
      scratch.push_back(0x2e);
      auto rs = serialization::encode_run_spec(t.function.span(), scratch);
      if (!rs.ok()) return fail(FinalizeErrorCode::Pickle, rs.error().what());
      spec.run_spec = std::move(rs).value();
    }
    // Taken last: writing deferred arguments reads the dependency keys.
    if (owned) {
      // `t` refers to this same element, so its key and dependencies must not be read after these
      // moves.
      spec.key = std::move((*owned)[j].key);
      spec.dependencies = std::move((*owned)[j].deps);
    } else {
      spec.key = t.key;
      spec.dependencies = t.deps;
    }
    spec.priority = Priority{0, static_cast<int32_t>(p)};
    // A nonzero trace_id is shared by all tasks. With 0, each task gets its own: starting from
    // 100, the task at index 2 gets 102, so the call uses a run of as many ids as there are tasks.
    spec.trace_ctx = TraceContext{trace_id != 0 ? trace_id : first_fresh_trace_id + j, next_span_id()};
    specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace

// Leaves the caller's tasks unchanged, at the cost of copying keys and dependency lists.
Result<std::vector<TaskSpec>, FinalizeError> finalize_task_specs(const std::vector<Pending>& tasks, uint64_t trace_id,
                                                                 uint64_t first_fresh_trace_id,
                                                                 const PhaseCallback* on_phase,
                                                                 bool* dependencies_first) {
  return finalize(tasks, nullptr, trace_id, first_fresh_trace_id, on_phase, dependencies_first);
}

// Passes the same vector twice, once for reading and once for moving from. If a later task fails,
// earlier ones have already lost their keys and dependencies, so the input cannot be used for a
// retry.
Result<std::vector<TaskSpec>, FinalizeError> finalize_task_specs(std::vector<Pending>&& tasks, uint64_t trace_id,
                                                                 uint64_t first_fresh_trace_id,
                                                                 const PhaseCallback* on_phase,
                                                                 bool* dependencies_first) {
  return finalize(tasks, &tasks, trace_id, first_fresh_trace_id, on_phase, dependencies_first);
}

}  // namespace lorvik::task_specs
