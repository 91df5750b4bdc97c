/*
 * Turns a blob of encoded tasks into task specs, checks the requested output keys against them and
 * cuts the result into batches for ingestion. The chunk names from group_data go into
 * blob_to_pending, whose pending tasks feed build_specs. check_output_keys then yields the
 * positions that ingest_pieces needs as output_tasks to send each key along with its task.
 * Failures travel as ExpansionError values built by raised, and the functions share no state
 * between calls.
 */
#include "scheduler/expand/expansion.h"

#include <algorithm>
#include <cstdint>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/util/debug_text.h"
#include "core/util/text.h"

namespace lorvik::expand {

using task_specs::Pending;

// The type name is compared exactly, so a qualified or misspelt name turns the fallback off
// without notice.
ExpansionError raised(std::string_view type, std::string_view text) {
  // Only Python's NotImplementedError asks the client to fall back.
  return ExpansionError{str_cat(type, ": ", text), type == "NotImplementedError"};
}

Groups group_data(const std::vector<GroupEntry>& table) {
  Groups g;
  g.chunk_groups.reserve(table.size());
  for (const GroupEntry& e : table) {
    g.chunk_groups.push_back(e.name);
    // The slot is pushed before this skip because chunk_groups is indexed by chunk: names a, none,
    // b must give three slots, or b would land on the wrong chunk.
    if (!e.name) continue;
    // An entry without metadata claims nothing, so a later entry of the same name can still supply
    // it.
    if (e.metadata) g.metadata.try_emplace(*e.name, *e.metadata);
    if (!e.linked.empty()) g.linked.try_emplace(*e.name, e.linked);
  }
  return g;
}

Result<PendingBlob, ExpansionError> blob_to_pending(std::span<const uint8_t> blob,
                                                    std::span<const std::optional<SharedString>> chunk_groups,
                                                    std::span<const uint8_t> default_function,
                                                    const DecodeLimits& limits) {
  auto decoded = decode_blob(blob, chunk_groups, default_function, limits);
  if (!decoded.ok()) return raised("NotImplementedError", decoded.error().what());
  // Held by pointer so its address survives the move of `out` to the caller; each pending task
  // keeps that address and its own index.
  PendingBlob out{std::make_unique<const DecodedBlob>(std::move(decoded).value()), {}};
  const DecodedBlob& d = *out.decoded;
  out.tasks.reserve(d.tasks.size());
  for (size_t i = 0; i < d.tasks.size(); ++i) {
    const DecodedTask& t = d.tasks[i];
    Pending& p = out.tasks.emplace_back();
    p.args = task_specs::DeferredArguments{&d, i};
    p.key = Key(d.key(t));
    p.deps.reserve(t.deps_count);
    for (size_t k = 0; k < t.deps_count; ++k) p.deps.emplace_back(d.dep(t, k));
    // The table's entry itself: the tasks of one function share its bytes.
    p.function = d.functions[t.function];
    p.group = d.group(t);
  }
  return out;
}

namespace {

// None of these types is NotImplementedError, so a failed finalisation never asks the client to
// fall back.
Result<std::vector<TaskSpec>, ExpansionError> specs_or_error(Result<std::vector<TaskSpec>, task_specs::FinalizeError> specs) {
  if (specs.ok()) return std::move(specs).value();
  const task_specs::FinalizeError& e = specs.error();
  using Code = task_specs::FinalizeErrorCode;
  switch (e.code) {
    case Code::PriorityRange:
    case Code::TooLarge: return raised("OverflowError", e.what());
    case Code::DuplicateKey: return raised("ValueError", e.what());
    case Code::Ordering:
    case Code::Pickle: break;
  }
  return raised("RuntimeError", e.what());
}

}  // namespace

Result<std::vector<TaskSpec>, ExpansionError> build_specs(const std::vector<Pending>& pending,
                                                          uint64_t first_fresh_trace_id, const PhaseCallback& on_phase,
                                                          bool* dependencies_first) {
  return specs_or_error(task_specs::finalize_task_specs(pending, 0, first_fresh_trace_id, &on_phase, dependencies_first));
}

// Anything that reads the pending tasks, such as task_groups_of, has to run before this overload
// takes them.
Result<std::vector<TaskSpec>, ExpansionError> build_specs(std::vector<Pending>&& pending,
                                                          uint64_t first_fresh_trace_id, const PhaseCallback& on_phase,
                                                          bool* dependencies_first) {
  return specs_or_error(
      task_specs::finalize_task_specs(std::move(pending), 0, first_fresh_trace_id, &on_phase, dependencies_first));
}

std::optional<ExpansionError> check_output_keys(const std::vector<TaskSpec>& specs, const std::vector<Key>& output_keys,
                                                std::vector<uint32_t>* positions) {
  // The output keys in a table (usually far fewer than the specs), each spec
  // looked up in it once: no linear search per key, and no table of every spec.
  constexpr uint32_t kNone = UINT32_MAX;
  const size_t n = output_keys.size();
  // Keyed by pointers into output_keys, so a lookup copies no key.
  boost::unordered_flat_map<const Key*, uint32_t, task_specs::KeyPtrHash, task_specs::KeyPtrEq> wanted;
  wanted.reserve(n);
  std::vector<uint32_t> repeat(n, kNone);  // the next output key with the same text
  // Walking backwards leaves the lowest index at the head of each chain. For keys a, b, a the
  // table ends with a at 0, and repeat[0] is 2.
  for (size_t k = n; k-- > 0;) {
    auto [it, added] = wanted.try_emplace(&output_keys[k], static_cast<uint32_t>(k));
    if (!added) {
      repeat[k] = it->second;
      it->second = static_cast<uint32_t>(k);
    }
  }
  std::vector<uint32_t> found(n, kNone);
  if (!wanted.empty()) {
    for (size_t i = 0; i < specs.size(); ++i) {
      auto it = wanted.find(specs[i].key);
      if (it == wanted.end()) continue;
      // Fills the position of every repeat of the key, not just the first.
      for (uint32_t k = it->second; k != kNone; k = repeat[k]) found[k] = static_cast<uint32_t>(i);
    }
  }
  // Scanned in the caller's order, so the error names the first missing key; `positions` is left
  // untouched in that case.
  for (size_t k = 0; k < n; ++k) {
    if (found[k] != kNone) continue;
    return raised("NotImplementedError",
                  str_cat("expression output key ", debug_str(output_keys[k].view()),
                          " is not produced by the expanded graph (", specs.size(),
                          " tasks) \u2014 output-key/records lowering mismatch; falling back"));
  }
  if (positions) *positions = std::move(found);
  return std::nullopt;
}

std::vector<IngestPiece> ingest_pieces(ExpansionOutput&& out, size_t tasks_per_piece) {
  const size_t n = out.tasks.size();
  // Later loops index task_groups by task and output_tasks by output key, so unequal lengths would
  // read out of bounds.
  const bool aligned = out.task_groups.size() == n && out.output_tasks.size() == out.output_keys.size();
  std::vector<IngestPiece> pieces;
  // The single piece keeps the input order and is returned even for zero tasks. The zero test also
  // guards the divisions below.
  if (!out.dependencies_first || !aligned || n <= tasks_per_piece || tasks_per_piece == 0) {
    IngestPiece& one = pieces.emplace_back();
    one.tasks = std::move(out.tasks);
    one.task_groups = std::move(out.task_groups);
    one.output_keys = std::move(out.output_keys);
    return pieces;
  }
  // Priority order. Static priorities are mostly the ranks 0..n-1: placed
  // directly when they are, sorted otherwise.
  std::vector<uint32_t> order(n, UINT32_MAX);
  // Priorities 2, 0, 1 give the order 1, 2, 0: slot r holds the index of the task with rank r.
  bool ranks = true;
  for (size_t i = 0; i < n && ranks; ++i) {
    const int32_t p = out.tasks[i].priority.second;
    const auto at = static_cast<size_t>(p);
    // Refusing negatives, values past the end and repeats is enough: n distinct ranks below n
    // leave no slot empty.
    if (p < 0 || at >= n || order[at] != UINT32_MAX) {
      ranks = false;
    } else {
      order[at] = static_cast<uint32_t>(i);
    }
  }
  if (!ranks) {
    // Overwrites whatever the abandoned rank pass left behind; the stable sort then keeps equal
    // priorities in input order.
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return out.tasks[a].priority < out.tasks[b].priority; });
  }
  std::vector<uint32_t> piece_of(n);
  // Rounds up: 10 tasks at 4 per piece make 3 pieces of 4, 4 and 2.
  const size_t count = (n + tasks_per_piece - 1) / tasks_per_piece;
  pieces.resize(count);
  for (size_t r = 0; r < n; ++r) {
    IngestPiece& piece = pieces[r / tasks_per_piece];
    if (piece.tasks.empty()) {
      piece.tasks.reserve(tasks_per_piece);
      piece.task_groups.reserve(tasks_per_piece);
    }
    piece.tasks.push_back(std::move(out.tasks[order[r]]));
    piece.task_groups.push_back(std::move(out.task_groups[order[r]]));
    // Recorded under the task's original index, because output_tasks refers to positions before
    // the reordering.
    piece_of[order[r]] = static_cast<uint32_t>(r / tasks_per_piece);
  }
  // Keys keep their relative order within a piece, and a repeated key goes to the same piece each
  // time.
  for (size_t k = 0; k < out.output_keys.size(); ++k) {
    pieces[piece_of[out.output_tasks[k]]].output_keys.push_back(std::move(out.output_keys[k]));
  }
  return pieces;
}

// Gives one entry per task, empty for a task without a group, which is the alignment ingest_pieces
// checks for.
std::vector<std::optional<SharedString>> task_groups_of(const std::vector<Pending>& pending) {
  std::vector<std::optional<SharedString>> out;
  out.reserve(pending.size());
  for (const Pending& p : pending) out.push_back(p.group);
  return out;
}

std::string fingerprint_text(const OutputKeyFingerprint& f) {
  return str_cat("OutputKeyFingerprint { count: ", f.count, ", digest: ", f.digest, " }");
}

// Builds only the text: its closing words do not set the fallback flag of an ExpansionError.
std::string fingerprint_mismatch_text(const OutputKeyFingerprint& client, const OutputKeyFingerprint& derived) {
  return str_cat("expression output-key fingerprint mismatch: client requested ", fingerprint_text(client),
                 ", scheduler derived ", fingerprint_text(derived), "; falling back");
}

}  // namespace lorvik::expand
