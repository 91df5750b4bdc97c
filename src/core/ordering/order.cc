// Input checking and row building for order_indexed, and the driver that runs
// the stages in turn.
#include "core/ordering/order.h"

#include <algorithm>
#include <numeric>

#include "core/ordering/order_internal.h"
#include "core/util/text.h"

namespace lorvik::ordering {

// The text is built before `keys` is moved into the error, since the loop still reads it.
// find_cycle repeats the closing key, so a loop of a and b prints a, b, a.
OrderError OrderError::cycle_of(std::vector<std::string> keys) {
  std::string text = "Cycle detected between the following keys:";
  for (const auto& key : keys) str_append(text, "\n  -> ", key);
  OrderError e(Kind::Cycle, std::move(text));
  e.cycle = std::move(keys);
  return e;
}

// A counting sort by target; every target must be below `node_count`. Rows {1,2} and {2} over
// three nodes give offsets 0,0,1,3 and targets 0,0,1, so node 2 is listed under 0 and 1.
Csr reverse_csr(const Csr& rows, uint32_t node_count) {
  Csr out;
  out.offsets.assign(static_cast<size_t>(node_count) + 1, 0);
  // Counting t in slot t + 1 makes the running sum leave offsets[t] at the start of row t.
  for (uint32_t t : rows.targets) ++out.offsets[t + 1];
  for (uint32_t i = 0; i < node_count; ++i) out.offsets[i + 1] += out.offsets[i];
  out.targets.resize(rows.targets.size());
  // Walking sources in ascending order keeps every reverse row ascending.
  std::vector<uint32_t> next(out.offsets.begin(), out.offsets.end() - 1);
  uint32_t sources = rows.node_count();
  for (uint32_t j = 0; j < sources; ++j) {
    for (uint32_t t : rows.row(j)) out.targets[next[t]++] = j;
  }
  return out;
}

namespace {

using detail::Graph;
using detail::kNone;

// Rows are mostly a handful of ids: insertion sort beats std::sort there.
void sort_ids(uint32_t* first, uint32_t* last) {
  if (last - first > 24) {
    std::sort(first, last);
    return;
  }
  // Needs a non-empty row. build_rows calls this only after comparing two ids, so there are at
  // least two.
  for (uint32_t* i = first + 1; i < last; ++i) {
    uint32_t v = *i;
    uint32_t* j = i;
    for (; j > first && *(j - 1) > v; --j) *j = *(j - 1);
    *j = v;
  }
}

// Fills g.deps with ascending rows free of repeats and sets the task flags; `g.n` must be set
// first. An error leaves `g` partly filled.
Result<void, OrderError> build_rows(Graph& g, std::span<const uint32_t> dep_ends,
                                    std::span<const uint32_t> dep_targets, std::span<const uint8_t> is_task,
                                    std::span<const std::string_view> external_keys) {
  const uint32_t n = g.n;
  const size_t m = external_keys.size();
  // The sum is taken in 64 bits so it cannot wrap, and every id stays below kNone, which
  // find_cycle uses for "no node".
  if (static_cast<uint64_t>(n) + m >= kNone) {
    return OrderError::invalid(str_cat("too many nodes: ", std::to_string(static_cast<uint64_t>(n) + m)));
  }
  const uint32_t node_count = static_cast<uint32_t>(n + m);
  g.node_count = node_count;

  // External nodes are numbered by their keys' byte order so that the
  // numbering, and with it the result, does not depend on the caller's order.
  std::vector<uint32_t> by_key(m);
  std::iota(by_key.begin(), by_key.end(), 0u);
  std::stable_sort(by_key.begin(), by_key.end(),
                   [&](uint32_t a, uint32_t b) { return external_keys[a] < external_keys[b]; });
  // Equal keys are neighbours after the sort, so comparing adjacent pairs finds every duplicate.
  for (size_t k = 1; k < m; ++k) {
    if (external_keys[by_key[k - 1]] == external_keys[by_key[k]]) {
      return OrderError::invalid(str_cat("duplicate external key: ", external_keys[by_key[k]]));
    }
  }
  // The inverse of `by_key`: externals c, a, b give by_key 1,2,0 and rank 2,0,1, so with n = 4 the
  // caller's id 4 (c) becomes 6.
  std::vector<uint32_t> rank(m);
  g.external_names.resize(m);
  for (size_t k = 0; k < m; ++k) {
    rank[by_key[k]] = static_cast<uint32_t>(k);
    g.external_names[k] = external_keys[by_key[k]];
  }

  Csr& rows = g.deps;
  rows.offsets.resize(static_cast<size_t>(node_count) + 1);
  rows.offsets[0] = 0;
  // Sized for the whole input: each dep writes at most one id and repeats only shrink a row, so
  // `out` cannot run past the end and `base` stays valid.
  rows.targets.resize(dep_targets.size());
  uint32_t* const base = rows.targets.data();
  uint32_t* out = base;
  uint32_t start = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t end = dep_ends[i];
    if (end < start || end > dep_targets.size()) {
      return OrderError::invalid(str_cat("dep_ends not monotonic at task ", std::to_string(i)));
    }
    uint32_t* const row_begin = out;
    bool ascending = true;  // most callers list each row sorted and without repeats
    for (uint32_t p = start; p < end; ++p) {
      uint32_t t = dep_targets[p];
      // Must come before the lookup in `rank`, which t - n would otherwise overrun.
      if (t >= node_count) {
        return OrderError::invalid(str_cat("dep id ", std::to_string(t), " out of range for ",
                                           std::to_string(node_count), " nodes"));
      }
      uint32_t id = t >= n ? n + rank[t - n] : t;
      // An equal id also clears the flag, so repeats reach std::unique: 5,2,5 becomes 2,5. The
      // first test keeps the previous row's last id out of the comparison.
      if (out != row_begin && id <= out[-1]) ascending = false;
      *out++ = id;
    }
    if (!ascending) {
      sort_ids(row_begin, out);
      out = std::unique(row_begin, out);
    }
    // Taken from `out`, not `end`, because earlier rows may have lost repeats.
    rows.offsets[i + 1] = static_cast<uint32_t>(out - base);
    start = end;
  }
  const uint32_t filled = static_cast<uint32_t>(out - base);
  // External nodes get empty rows, so normalise marks them as inputs.
  for (size_t j = 0; j < m; ++j) rows.offsets[n + 1 + j] = filled;
  rows.targets.resize(filled);
  rows.targets.shrink_to_fit();

  g.flags.assign(node_count, 0);
  // The mask keeps the caller's other bits out of the flags later stages set. External nodes stay
  // at 0, not tasks.
  for (uint32_t i = 0; i < n; ++i) g.flags[i] = is_task[i] & detail::kTask;
  return {};
}

}  // namespace

OrderResult order_indexed(std::span<const std::string_view> keys, std::span<const uint32_t> dep_ends,
                          std::span<const uint32_t> dep_targets, std::span<const uint8_t> is_task,
                          std::span<const std::string_view> external_keys) {
  const size_t n = keys.size();
  if (dep_ends.size() != n || is_task.size() != n) {
    return OrderError::invalid(str_cat("length mismatch: ", std::to_string(n), " keys, ",
                                       std::to_string(dep_ends.size()), " dep ends, ",
                                       std::to_string(is_task.size()), " is_task flags"));
  }
  // Has to precede dep_ends.back(), which is undefined on an empty span.
  if (n == 0) return std::vector<uint64_t>{};
  // build_rows only checks that no end exceeds the target count; this catches targets left over
  // after the last row.
  if (dep_ends.back() != dep_targets.size()) {
    return OrderError::invalid(str_cat("dep_ends end at ", std::to_string(dep_ends.back()), " but there are ",
                                       std::to_string(dep_targets.size()), " dep targets"));
  }
  if (n >= kNone) return OrderError::invalid(str_cat("too many nodes: ", std::to_string(n)));

  Graph g;
  g.n = static_cast<uint32_t>(n);
  g.keys = keys;
  LORVIK_RETURN_IF_ERROR(build_rows(g, dep_ends, dep_targets, is_task, external_keys));
  // normalise finds outputs by their empty dependents rows, so the reverse rows must exist first.
  g.dependents = reverse_csr(g.deps, g.node_count);
  detail::normalise(g);
  LORVIK_RETURN_IF_ERROR(detail::compute_connectivity(g));
  LORVIK_RETURN_IF_ERROR(detail::assign_priorities(g));
  // Drops the entries of external nodes, whose ids start at n.
  g.priority.resize(n);
  g.priority.shrink_to_fit();
  return std::move(g.priority);
}

OrderResult order_indexed(std::span<const Key> keys, std::span<const uint32_t> dep_ends,
                          std::span<const uint32_t> dep_targets, std::span<const uint8_t> is_task,
                          std::span<const Key> external_keys) {
  // These vectors must outlive the call below, which works on spans over them.
  std::vector<std::string_view> key_views(keys.begin(), keys.end());
  std::vector<std::string_view> external_views(external_keys.begin(), external_keys.end());
  return order_indexed(std::span<const std::string_view>(key_views), dep_ends, dep_targets, is_task,
                       std::span<const std::string_view>(external_views));
}

}  // namespace lorvik::ordering
