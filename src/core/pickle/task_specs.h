// Tasks before finalisation (from task records or from a records blob) and
// their finalisation into task specs: static priorities from the ordering,
// narrowed to 32 bits, run specs and trace contexts. Pure: no interpreter,
// any thread, reentrant (the only shared state is the id counters).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/messages/records.h"
#include "core/pickle/pickle_emit.h"
#include "core/types/shared.h"
#include "core/util/result.h"

namespace lorvik::task_specs {

// Arguments written only when the specs are built, by whoever made the
// pending tasks (a decoded blob, from its own bytes), given the task's
// dependency keys in the order its arguments refer to them.
class ArgumentsSource {
 public:
  virtual ~ArgumentsSource() = default;
  // Appends the whole arguments pickle (PROTO 4 ... STOP) of task `index`.
  [[nodiscard]] virtual Status write_arguments(size_t index, const std::vector<Key>& deps, Bytes& out) const = 0;
};

struct DeferredArguments {
  const ArgumentsSource* source = nullptr;  // kept alive by the maker until the specs are built
  size_t index = 0;
};

struct Pending {
  // A value tree, an arguments pickle (from task records), or arguments
  // their maker writes when the task's run description is built.
  std::variant<pickle_emit::PickleValue, SharedBytes, DeferredArguments> args;
  Key key;
  std::vector<Key> deps;  // in order; duplicates and the task's own key allowed
  SharedBytes function;   // shared between the tasks of one function
  std::optional<SharedString> group;
};

// Keys looked up through pointers to them (for tables over keys that live
// elsewhere): no count is taken on a key, and the hash is the one it carries.
struct KeyPtrHash {
  using is_transparent = void;
  size_t operator()(const Key* k) const noexcept { return k->hash(); }
  size_t operator()(const Key& k) const noexcept { return k.hash(); }
};
struct KeyPtrEq {
  using is_transparent = void;
  bool operator()(const Key* a, const Key* b) const noexcept { return *a == *b; }
  bool operator()(const Key& a, const Key* b) const noexcept { return a == *b; }
  bool operator()(const Key* a, const Key& b) const noexcept { return *a == b; }
};

// Reports the start of a step by name ("vovo_order", "build_task_specs").
using PhaseCallback = std::function<void(std::string_view)>;

enum class FinalizeErrorCode {
  Ordering,        // the ordering's own text (a cycle, an invalid graph)
  PriorityRange,   // "task priority N is outside the supported i32 range"
  DuplicateKey,    // one key named by two tasks
  TooLarge,        // more tasks or dependencies than 32-bit indices hold
  Pickle,          // the pickle writer or run spec refused a task
};

using FinalizeError = BasicError<FinalizeErrorCode>;

// The specs of `tasks`, in order. A `trace_id` of 0 gives task i the trace
// id `first_fresh_trace_id + i` (the caller takes the block from the
// counter); any other gives every task that id. Keys must be distinct: a
// repeated key would leave one of two tasks unreachable, so it is refused.
// `dependencies_first`, when given, learns whether every task's priority is
// above those of the tasks of `tasks` it depends on (so ingesting in priority
// order meets every dependency before its dependents).
Result<std::vector<TaskSpec>, FinalizeError> finalize_task_specs(const std::vector<Pending>& tasks, uint64_t trace_id,
                                                                 uint64_t first_fresh_trace_id,
                                                                 const PhaseCallback* on_phase = nullptr,
                                                                 bool* dependencies_first = nullptr);
// The same for tasks the caller gives up: their keys and dependency lists
// move into the specs.
Result<std::vector<TaskSpec>, FinalizeError> finalize_task_specs(std::vector<Pending>&& tasks, uint64_t trace_id,
                                                                 uint64_t first_fresh_trace_id,
                                                                 const PhaseCallback* on_phase = nullptr,
                                                                 bool* dependencies_first = nullptr);

// The 64-bit FNV-1a fingerprint of a list of keys, each hashed as its byte
// length (8 bytes, little-endian) then its bytes, in order.
template <class Keys>
OutputKeyFingerprint keys_fingerprint(const Keys& keys) {
  OutputKeyFingerprint f{0, 0xcbf29ce484222325ull};
  auto mix = [&](uint8_t b) {
    f.digest ^= b;
    f.digest *= 0x100000001b3ull;
  };
  for (const auto& k : keys) {
    std::string_view s(k);
    uint64_t n = s.size();
    for (int i = 0; i < 8; ++i) mix(static_cast<uint8_t>(n >> (8 * i)));
    for (char c : s) mix(static_cast<uint8_t>(c));
    ++f.count;
  }
  return f;
}

}  // namespace lorvik::task_specs
