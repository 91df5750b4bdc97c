// The expression expander's pure half: what an expansion yields, its errors
// in the form the scheduler reports them, and the steps that need no
// interpreter (blob tasks into pending tasks, specs from pending tasks, the
// output-key check). The Python half (unpickling, the protocol calls) sits
// in the extension module and calls these; the scheduler service runs the
// whole expander on its blocking pool. Pure: any thread, no I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/messages/records.h"
#include "core/pickle/task_specs.h"
#include "core/types/shared.h"
#include "core/util/result.h"
#include "scheduler/expand/records_blob.h"

namespace lorvik::expand {

using GroupMetadata = boost::unordered_flat_map<SharedString, SharedString, std::hash<SharedString>>;
using LinkedGroups = boost::unordered_flat_map<SharedString, std::vector<SharedString>, std::hash<SharedString>>;

// An expansion ready for ingestion.
struct ExpansionOutput {
  std::vector<TaskSpec> tasks;
  std::vector<Key> output_keys;  // in the order the expression gave them
  std::vector<std::optional<SharedString>> task_groups;  // aligned with tasks
  GroupMetadata group_metadata;
  LinkedGroups linked_groups;
  // Whether every task's priority is above those of the tasks it depends on.
  bool dependencies_first = false;
  // The index in `tasks` of each output key's task (set by the output-key check).
  std::vector<uint32_t> output_tasks;
};

// Why an expansion failed: the text the client sees (a Python traceback,
// when there is one, then "Type: message"), and whether it should fall back
// to submitting the graph itself.
struct ExpansionError {
  std::string message;
  bool fallback = false;
  const std::string& what() const { return message; }
};

using ExpansionResult = Result<ExpansionOutput, ExpansionError>;
using PhaseCallback = task_specs::PhaseCallback;

// The expander a scheduler holds. Called on a blocking-pool thread, one call
// per submission, several at once; reports the start of each step through
// `on_phase`.
using Expander = std::function<ExpansionResult(const SharedBytes& payload, const PhaseCallback& on_phase)>;

// The error of a step that raised no Python exception: "Type: text".
ExpansionError raised(std::string_view type, std::string_view text);

// One entry of the group table, one per blob chunk.
struct GroupEntry {
  std::optional<SharedString> name;
  std::optional<SharedString> metadata;
  std::vector<SharedString> linked;
};

struct Groups {
  std::vector<std::optional<SharedString>> chunk_groups;
  GroupMetadata metadata;  // the first entry of a name wins
  LinkedGroups linked;     // likewise; empty lists are left out
};
Groups group_data(const std::vector<GroupEntry>& table);

// A blob's tasks ready for finalisation. Their arguments are written from
// the decoded blob (which borrows the blob's bytes): both must outlive the
// building of the specs.
struct PendingBlob {
  std::unique_ptr<const DecodedBlob> decoded;
  std::vector<task_specs::Pending> tasks;
};

// Decodes the blob into pending tasks (each carrying its chunk's group); a
// decoding error is a NotImplementedError, so the client falls back.
Result<PendingBlob, ExpansionError> blob_to_pending(
    std::span<const uint8_t> blob, std::span<const std::optional<SharedString>> chunk_groups,
    std::span<const uint8_t> default_function, const DecodeLimits& limits);

// The specs of `pending` (priorities from the ordering), reporting
// "vovo_order" and "build_task_specs". Task i takes trace id
// `first_fresh_trace_id + i`.
Result<std::vector<TaskSpec>, ExpansionError> build_specs(const std::vector<task_specs::Pending>& pending,
                                                          uint64_t first_fresh_trace_id, const PhaseCallback& on_phase,
                                                          bool* dependencies_first = nullptr);
// The same for pending tasks given up: their keys and lists move into the specs.
Result<std::vector<TaskSpec>, ExpansionError> build_specs(std::vector<task_specs::Pending>&& pending,
                                                          uint64_t first_fresh_trace_id, const PhaseCallback& on_phase,
                                                          bool* dependencies_first = nullptr);

// Every output key must name a spec: the first one that does not is the
// error (a NotImplementedError, so the client falls back). On success
// `positions`, when given, holds each output key's index in `specs`.
std::optional<ExpansionError> check_output_keys(const std::vector<TaskSpec>& specs, const std::vector<Key>& output_keys,
                                                std::vector<uint32_t>* positions = nullptr);

// The expansion in the order and the pieces in which the scheduler ingests it
// a piece per turn of its loop: each piece's tasks, their groups and the
// output keys among them. Dependencies come in earlier pieces (or the same);
// an expansion whose priorities do not give such an order is one piece.
struct IngestPiece {
  std::vector<TaskSpec> tasks;
  std::vector<std::optional<SharedString>> task_groups;
  std::vector<Key> output_keys;
};
std::vector<IngestPiece> ingest_pieces(ExpansionOutput&& out, size_t tasks_per_piece);

// The groups of `pending`, in order.
std::vector<std::optional<SharedString>> task_groups_of(const std::vector<task_specs::Pending>& pending);

// "OutputKeyFingerprint { count: N, digest: D }".
std::string fingerprint_text(const OutputKeyFingerprint& f);
// The reply when the scheduler's keys and the client's differ.
std::string fingerprint_mismatch_text(const OutputKeyFingerprint& client, const OutputKeyFingerprint& derived);

}  // namespace lorvik::expand
