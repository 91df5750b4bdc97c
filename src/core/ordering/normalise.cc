// Graph normalisation: alias outputs get their priorities at once, shared data
// inputs ride along with the nodes that need them. The cycle report lives here
// too; the topological walk that finds cycles is the one that ranks the nodes.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "core/ordering/order_internal.h"

namespace lorvik::ordering::detail {

namespace {

// Output pass over `candidates` (ascending). Returns how many alias outputs it
// took out; nodes whose output flag it sets go to `new_outputs`.
uint64_t output_pass(Graph& g, const std::vector<uint32_t>& candidates, std::vector<uint32_t>& new_outputs) {
  uint64_t taken = 0;
  for (uint32_t r : candidates) {
    if (g.has(r, kInput) || g.has(r, kTask)) continue;
    uint32_t live_deps = 0;
    for (uint32_t d : g.deps.row(r)) live_deps += g.has(d, kDetached) ? 0u : 1u;
    if (live_deps < 2) continue;
    --g.remaining;
    g.priority[r] = g.remaining - g.alias_count;  // wraps below zero by design
    ++g.alias_count;
    g.set(r, kPlaced);
    g.clear(r, kOutput | kAlive);
    --g.output_count;
    ++taken;
    for (uint32_t d : g.deps.row(r)) {
      if (g.has(d, kDetached) || g.has(d, kOutput)) continue;
      bool any_alive = false;
      for (uint32_t p : g.dependents.row(d)) {
        if (g.has(p, kAlive)) {
          any_alive = true;
          break;
        }
      }
      if (!any_alive) {
        g.set(d, kOutput);
        ++g.output_count;
        new_outputs.push_back(d);
      }
    }
  }
  return taken;
}

// Input pass over `candidates` (ascending); nodes whose input flag it sets go to `new_inputs`.
void input_pass(Graph& g, const std::vector<uint32_t>& candidates, std::vector<uint32_t>& new_inputs) {
  for (uint32_t l : candidates) {
    if (g.has(l, kOutput) || g.has(l, kTask)) continue;
    uint32_t alive = 0;
    for (uint32_t p : g.dependents.row(l)) {
      if (g.has(p, kAlive) && ++alive >= 2) break;
    }
    if (alive < 2) continue;
    g.clear(l, kAlive | kInput);
    g.set(l, kDetached);
    --g.input_count;
    --g.remaining;
    for (uint32_t p : g.dependents.row(l)) {
      if (!g.has(p, kAlive)) continue;
      g.attach(p, l);
      if (g.has(p, kInput)) continue;
      bool all_detached = true;
      for (uint32_t d : g.deps.row(p)) {
        if (!g.has(d, kDetached)) {
          all_detached = false;
          break;
        }
      }
      if (all_detached) {
        g.set(p, kInput);
        ++g.input_count;
        new_inputs.push_back(p);
      }
    }
  }
}

void reduce_rows(Graph& g) {
  Csr reduced;
  reduced.offsets.reserve(static_cast<size_t>(g.node_count) + 1);
  reduced.offsets.push_back(0);
  reduced.targets.reserve(g.deps.targets.size());
  for (uint32_t x = 0; x < g.node_count; ++x) {
    if (g.has(x, kAlive)) {
      for (uint32_t d : g.deps.row(x)) {
        if (!g.has(d, kDetached)) reduced.targets.push_back(d);
      }
    }
    reduced.offsets.push_back(static_cast<uint32_t>(reduced.targets.size()));
  }
  reduced.targets.shrink_to_fit();
  g.deps = std::move(reduced);
  g.dependents = Csr{};  // release before building the new one
  g.dependents = reverse_csr(g.deps, g.node_count);
}

}  // namespace

std::vector<std::string> find_cycle(const Graph& g, const std::vector<uint8_t>& reached) {
  uint32_t start = kNone;
  for (uint32_t x = 0; x < g.node_count; ++x) {
    if (g.has(x, kAlive) && !reached[x]) {
      start = x;
      break;
    }
  }
  if (start == kNone) return {"<unknown>"};
  std::vector<uint32_t> path{start};
  std::unordered_map<uint32_t, size_t> position{{start, 0}};
  uint32_t current = start;
  for (;;) {
    uint32_t next = kNone;
    for (uint32_t d : g.deps.row(current)) {
      if (g.has(d, kAlive) && !reached[d]) {
        next = d;
        break;
      }
    }
    if (next == kNone) break;
    auto found = position.find(next);
    if (found != position.end()) {
      std::vector<std::string> names;
      for (size_t k = found->second; k < path.size(); ++k) names.emplace_back(g.name(path[k]));
      names.emplace_back(g.name(next));
      return names;
    }
    position.emplace(next, path.size());
    path.push_back(next);
    current = next;
  }
  std::vector<std::string> names;
  for (uint32_t x : path) names.emplace_back(g.name(x));
  return names;
}

void normalise(Graph& g) {
  const uint32_t count = g.node_count;
  g.priority.assign(count, 0);
  g.remaining = count;
  g.output_count = 0;
  g.input_count = 0;
  std::vector<uint32_t> outputs, inputs;
  for (uint32_t x = 0; x < count; ++x) {
    g.set(x, kAlive);
    if (g.dependents.row_len(x) == 0) {
      g.set(x, kOutput);
      ++g.output_count;
      outputs.push_back(x);
    }
    if (g.deps.row_len(x) == 0) {
      g.set(x, kInput);
      ++g.input_count;
      inputs.push_back(x);
    }
  }

  // A node a pass skips stays skipped in every later sweep (the flags and the
  // live-neighbour counts it tests only move one way), so each sweep need only
  // look at the nodes that gained their flag since the previous one. That keeps
  // long chains of alias outputs linear instead of one full scan per link.
  std::vector<uint32_t> new_outputs, new_inputs;
  for (;;) {
    new_outputs.clear();
    uint64_t taken = output_pass(g, outputs, new_outputs);
    input_pass(g, inputs, new_inputs);
    if (taken == 0) break;
    std::sort(new_outputs.begin(), new_outputs.end());
    std::sort(new_inputs.begin(), new_inputs.end());
    outputs.swap(new_outputs);
    inputs.swap(new_inputs);
    new_inputs.clear();
  }
  outputs = {};
  inputs = {};
  new_outputs = {};
  new_inputs = {};

  if (g.remaining != count) reduce_rows(g);

  g.unmet.resize(count);
  for (uint32_t x = 0; x < count; ++x) g.unmet[x] = g.deps.row_len(x);
}

}  // namespace lorvik::ordering::detail
