// Builds order_indexed input from readable graphs: each task lists its
// dependencies by name, and names not among the keys are external keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ordering/order.h"

namespace lorvik::ordering::testing {

struct NamedGraph {
  NamedGraph(std::vector<std::string> k, std::vector<std::vector<std::string>> d = {}, std::vector<uint8_t> t = {},
             std::vector<std::string> e = {})
      : keys(std::move(k)), deps(std::move(d)), is_task(std::move(t)), externals(std::move(e)) {}

  std::vector<std::string> keys;
  std::vector<std::vector<std::string>> deps;  // one list per key
  std::vector<uint8_t> is_task;                // empty: every flag set
  std::vector<std::string> externals;
};

// Flat input in the caller's form, owning its strings.
struct FlatGraph {
  std::vector<std::string> keys;
  std::vector<uint32_t> dep_ends;
  std::vector<uint32_t> dep_targets;
  std::vector<uint8_t> is_task;
  std::vector<std::string> externals;

  OrderResult order() const {
    std::vector<std::string_view> key_views(keys.begin(), keys.end());
    std::vector<std::string_view> ext_views(externals.begin(), externals.end());
    return order_indexed(std::span<const std::string_view>(key_views), dep_ends, dep_targets, is_task,
                         std::span<const std::string_view>(ext_views));
  }
};

inline FlatGraph flatten(const NamedGraph& g) {
  FlatGraph f;
  f.keys = g.keys;
  f.externals = g.externals;
  f.is_task = g.is_task.empty() ? std::vector<uint8_t>(g.keys.size(), 1) : g.is_task;
  std::map<std::string, uint32_t> ids;
  for (size_t i = 0; i < g.keys.size(); ++i) ids.emplace(g.keys[i], static_cast<uint32_t>(i));
  for (size_t j = 0; j < g.externals.size(); ++j) {
    ids.emplace(g.externals[j], static_cast<uint32_t>(g.keys.size() + j));
  }
  for (size_t i = 0; i < g.keys.size(); ++i) {
    if (i < g.deps.size()) {
      for (const auto& d : g.deps[i]) f.dep_targets.push_back(ids.at(d));
    }
    f.dep_ends.push_back(static_cast<uint32_t>(f.dep_targets.size()));
  }
  return f;
}

inline OrderResult order_named(const NamedGraph& g) { return flatten(g).order(); }

}  // namespace lorvik::ordering::testing
