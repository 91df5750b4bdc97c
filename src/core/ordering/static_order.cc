// The ordering proper: a critical-path walk. Pick an output, descend through
// its most valuable dependencies, walk the path back placing every node as soon
// as its dependencies are placed, and follow chains of freshly runnable nodes
// forward so that short chains finish early. Everything is iterative: graphs
// can be chains millions of nodes deep.
#include <algorithm>
#include <deque>
#include <utility>

#include "core/ordering/order_internal.h"

namespace lorvik::ordering::detail {

namespace {

using Path = std::vector<uint32_t>;

// The task bit is not read once the graph is normalised; the walk reuses it.
constexpr uint8_t kSoloDependent = kTask;
// Nor is the detached bit: taken-out nodes never reach the walk's checks. It
// marks nodes holding cached paths, so the walk tests a byte it has already
// loaded rather than the slot array.
constexpr uint8_t kHasCached = kDetached;

class Orderer {
 public:
  explicit Orderer(Graph& g) : g_(g) {}

  Result<void, OrderError> run() {
    prepare();
    while (placed_count_ < g_.node_count) {
      uint32_t target = kNone;
      LORVIK_RETURN_IF_ERROR(choose_target(target));
      if (target == kNone) {
        // Out of targets with nodes left over. The only known way here is a
        // detached data input whose carriers were all taken out as alias
        // outputs; a valid graph must still get an order, so the leftovers go
        // last, each after its own dependencies.
        target = next_unplaced();
        if (target == kNone) return OrderError::internal("targets remain while tasks unordered");
        if (!g_.has(target, kAlive)) {
          place(target);
          continue;
        }
      }
      descend(target);
      walk();
      if (!runnable_.empty()) process_runnable();
    }
    return {};
  }

 private:
  // ---- degree buckets -------------------------------------------------------
  // Lists of non-input outputs by degree, as linked lists in one pool. Bucket
  // indices never exceed the largest initial degree, so only those are kept;
  // beyond them every count is zero.
  uint64_t count_at(uint64_t d) const { return d < bucket_count_.size() ? bucket_count_[d] : 0; }

  void bucket_append(uint32_t d, uint32_t z) {
    uint32_t e = static_cast<uint32_t>(entry_node_.size());
    entry_node_.push_back(z);
    entry_next_.push_back(kNone);
    if (bucket_head_[d] == kNone) {
      bucket_head_[d] = e;
      touched_.push_back(d);
    } else {
      entry_next_[bucket_tail_[d]] = e;
    }
    bucket_tail_[d] = e;
    ++bucket_count_[d];
  }

  void buckets_clear() {
    for (uint32_t d : touched_) {
      bucket_head_[d] = bucket_tail_[d] = kNone;
      bucket_count_[d] = 0;
    }
    touched_.clear();
    entry_node_.clear();
    entry_next_.clear();
  }

  void prepare() {
    const uint32_t count = g_.node_count;
    // Mark the nodes that have a dependent with no other dependency: only
    // those can start branches in runnable processing, and knowing it here
    // spares the walk a scattered look at every dependent of a runnable node.
    for (uint32_t x = 0; x < count; ++x) g_.clear(x, kSoloDependent | kHasCached);
    for (uint32_t z = 0; z < count; ++z) {
      if (g_.deps.row_len(z) == 1) g_.set(g_.deps.row(z)[0], kSoloDependent);
    }
    highest_ = lowest_ = g_.remaining;
    // Outputs keep their degree here; other nodes, the slot of their cached
    // paths (only nodes with dependents hold paths, and outputs have none).
    node_word_.swap(g_.spare);
    node_word_.assign(count, 0);
    uint32_t max_degree = 0;
    for (uint32_t x = 0; x < count; ++x) {
      if (!g_.has(x, kOutput) || g_.has(x, kInput)) continue;
      non_input_outputs_.push_back(x);
      node_word_[x] = g_.packed_keys[x].input_size;
      max_degree = std::max(max_degree, node_word_[x]);
    }
    if (!non_input_outputs_.empty()) {
      bucket_head_.assign(static_cast<size_t>(max_degree) + 1, kNone);
      bucket_tail_.assign(static_cast<size_t>(max_degree) + 1, kNone);
      bucket_count_.assign(static_cast<size_t>(max_degree) + 1, 0);
      for (uint32_t x : non_input_outputs_) {
        lowest_ = std::min<uint64_t>(lowest_, node_word_[x]);
        highest_ = std::max<uint64_t>(highest_, node_word_[x]);
        bucket_append(node_word_[x], x);
      }
      // A node every non-input output depends on: its placement would touch
      // every output's degree, so it is counted once in the pending shift.
      const size_t want = non_input_outputs_.size();
      bool rejected_any = false;
      SetRef rejected = kEmptySet;
      for (uint32_t x = 0; x < count; ++x) {
        SetRef s = g_.output_set[x];
        if (g_.output_sets.size_of(s) != want || (rejected_any && g_.output_sets.same(s, rejected))) continue;
        if (g_.output_sets.holds_exactly(s, non_input_outputs_)) {
          everywhere_ = s;
          has_everywhere_ = true;
          break;
        }
        rejected = s;
        rejected_any = true;
      }
    }

    // Strategy: when inputs and outputs are of similar number but inputs
    // reach different numbers of outputs, start from the least key.
    bool reverse = false;
    if (g_.input_count > 0) {
      uint64_t diff = g_.input_count > g_.output_count ? g_.input_count - g_.output_count
                                                       : g_.output_count - g_.input_count;
      if (static_cast<double>(diff) / static_cast<double>(g_.input_count) < 0.8) {
        uint32_t reference = 0;
        for (uint32_t x = 0; x < count && !reverse; ++x) {
          if (!g_.has(x, kInput)) continue;
          uint32_t s = g_.output_sets.size_of(g_.output_set[x]);
          if (reference == 0) {
            reference = s;
          } else if (s != reference) {
            reverse = true;
          }
        }
      }
    }
    for (uint32_t x = 0; x < count; ++x) {
      if (g_.has(x, kOutput)) start_list_.push_back(x);
    }
    sort_by_key(g_, start_list_);
    if (reverse) std::reverse(start_list_.begin(), start_list_.end());
    placed_count_ = g_.alias_count;
    any_attached_ = !g_.attached_node.empty();
  }

  // Settles the pending shift: every live non-input output loses `shift_`
  // degrees at once and the buckets are rebuilt.
  void settle_shift() {
    buckets_clear();
    lowest_ = highest_ = g_.remaining;
    size_t kept = 0;
    for (uint32_t z : non_input_outputs_) {
      if (!g_.has(z, kOutput)) continue;  // placed; its flag never comes back
      non_input_outputs_[kept++] = z;
      uint32_t d = node_word_[z] > shift_ ? static_cast<uint32_t>(node_word_[z] - shift_) : 0;
      node_word_[z] = d;
      lowest_ = std::min<uint64_t>(lowest_, d);
      highest_ = std::max<uint64_t>(highest_, d);
      bucket_append(d, z);
    }
    non_input_outputs_.resize(kept);
    shift_ = 0;
  }

  void update_degrees(uint32_t y) {
    if (has_everywhere_ && g_.output_sets.same(g_.output_set[y], everywhere_)) {
      ++shift_;
      return;
    }
    if (shift_ > 0) settle_shift();
    g_.output_sets.for_each_id(g_.output_set[y], [this](uint32_t z) {
      if (!g_.has(z, kOutput)) return;
      uint32_t d = node_word_[z];
      if (bucket_count_[d] > 0) --bucket_count_[d];
      if (d > 1) {
        lowest_ = std::min<uint64_t>(lowest_, d - 1);
        bucket_append(d - 1, z);
        node_word_[z] = d - 1;
      } else if (bucket_count_[d] == 0 && lowest_ != highest_) {
        while (lowest_ < highest_ && count_at(lowest_) == 0) ++lowest_;
      }
    });
  }

  // ---- target choice --------------------------------------------------------
  uint32_t pop_start() {
    if (start_list_.empty()) return kNone;
    uint32_t t = start_list_.back();
    start_list_.pop_back();
    return t;
  }

  uint32_t next_unplaced() {
    while (fallback_cursor_ < g_.node_count && g_.has(fallback_cursor_, kPlaced)) ++fallback_cursor_;
    return fallback_cursor_ < g_.node_count ? fallback_cursor_ : kNone;
  }

  Result<void, OrderError> choose_target(uint32_t& target) {
    if (lowest_ == highest_) {
      target = pop_start();
      return {};
    }
    // Degrees at or below the pending shift are really zero; start past them.
    for (uint64_t d = std::max(lowest_, shift_ + 1); d < highest_ && d < bucket_count_.size(); ++d) {
      if (bucket_count_[d] == 0) continue;
      lowest_ = d;
      if (reachable_count_ == 0) {
        target = pop_start();
        return {};
      }
      uint32_t best_reachable = kNone, best_any = kNone;
      for (uint32_t e = bucket_head_[d]; e != kNone; e = entry_next_[e]) {
        uint32_t c = entry_node_[e];
        if (!g_.has(c, kOutput) || node_word_[c] != d) continue;
        if (best_any == kNone || g_.key_less(c, best_any)) best_any = c;
        if (g_.has(c, kReachable) && (best_reachable == kNone || g_.key_less(c, best_reachable))) {
          best_reachable = c;
        }
      }
      if (best_any == kNone) return OrderError::internal("non-empty candidate bucket");
      target = best_reachable != kNone ? best_reachable : best_any;
      return {};
    }
    lowest_ = highest_;
    target = pop_start();
    return {};
  }

  // ---- descent and walk -----------------------------------------------------
  void descend(uint32_t target) {
    critical_.clear();
    critical_.push_back(target);
    auto row = g_.deps.row(target);
    frontier_.assign(row.begin(), row.end());
    while (!frontier_.empty()) {
      uint32_t best = frontier_[0];
      for (size_t i = 1; i < frontier_.size(); ++i) {
        if (g_.compare_key(frontier_[i], best) > 0) best = frontier_[i];
      }
      critical_.push_back(best);
      frontier_.clear();
      for (uint32_t d : g_.deps.row(best)) {
        if (!g_.has(d, kPlaced)) frontier_.push_back(d);
      }
      critical_.insert(critical_.end(), frontier_.begin(), frontier_.end());
    }
  }

  void walk() {
    bool walked_back = false;
    while (!critical_.empty()) {
      uint32_t x = critical_.back();
      critical_.pop_back();
      if (g_.has(x, kPlaced)) continue;
      if (g_.unmet[x] > 0) {
        critical_.push_back(x);
        walk_deps_.clear();
        for (uint32_t d : g_.deps.row(x)) {
          if (!g_.has(d, kPlaced)) walk_deps_.push_back(d);
        }
        sort_by_key(g_, walk_deps_);
        size_t plain = 0;
        for (uint32_t d : walk_deps_) {
          if (!has_cached(d)) {
            critical_.push_back(d);
            ++plain;
          }
        }
        if (plain > 1) walked_back = true;
        for (uint32_t d : walk_deps_) {
          if (!has_cached(d)) continue;
          std::vector<Path> paths = take_cached(d);
          for (Path& p : paths) {
            critical_.insert(critical_.end(), p.rbegin(), p.rend());
            recycle(std::move(p));
          }
        }
        continue;
      }
      if (walked_back && !runnable_.empty() && runnable_.size() < critical_.size()) process_runnable();
      place(x);
    }
  }

  // ---- placement ------------------------------------------------------------
  void give_priority(uint32_t x) {
    g_.priority[x] = next_priority_;
    g_.set(x, kPlaced);
    if (x < g_.n) ++next_priority_;
  }

  void place(uint32_t x) {
    place_stack_.push_back(x);
    while (!place_stack_.empty()) {
      uint32_t y = place_stack_.back();
      place_stack_.pop_back();
      if (g_.has(y, kReachable)) --reachable_count_;
      g_.clear(y, kWalked | kReachable | kOutput);
      if (g_.has(y, kPlaced)) continue;
      // Detached data inputs go just before their first carrier, the one
      // attached last first.
      while (any_attached_ && g_.attached_head[y] != kNone) {
        uint32_t e = g_.attached_head[y];
        g_.attached_head[y] = g_.attached_next[e];
        uint32_t a = g_.attached_node[e];
        if (g_.has(a, kPlaced)) continue;
        give_priority(a);
        ++placed_count_;
      }
      give_priority(y);
      if (g_.has(y, kInput)) update_degrees(y);
      ++placed_count_;
      auto dependents = g_.dependents.row(y);
      const bool single = dependents.size() == 1;
      for (uint32_t z : dependents) {
        --g_.unmet[z];
        if (!g_.has(z, kReachable)) {
          g_.set(z, kReachable);
          ++reachable_count_;
        }
        if (g_.unmet[z] == 0) (single ? place_stack_ : runnable_).push_back(z);
      }
    }
  }

  void place_path(const Path& path) {
    for (uint32_t id : path) place(id);
  }

  // Paths are made and dropped by the million on large graphs; their buffers
  // are kept for reuse instead of going back to the allocator each time.
  Path new_path() {
    if (spare_paths_.empty()) return {};
    Path p = std::move(spare_paths_.back());
    spare_paths_.pop_back();
    return p;
  }
  void recycle(Path&& p) {
    if (p.capacity() == 0 || spare_paths_.size() >= 4096) return;
    p.clear();
    spare_paths_.push_back(std::move(p));
  }

  // ---- cached paths -------------------------------------------------------------
  bool has_cached(uint32_t x) const { return g_.has(x, kHasCached); }

  std::vector<Path>& cached(uint32_t x) {
    if (!has_cached(x)) {
      g_.set(x, kHasCached);
      if (!cache_free_.empty()) {
        node_word_[x] = cache_free_.back();
        cache_free_.pop_back();
      } else {
        node_word_[x] = static_cast<uint32_t>(cache_pool_.size());
        cache_pool_.emplace_back();
      }
    }
    return cache_pool_[node_word_[x]];
  }

  std::vector<Path> take_cached(uint32_t x) {
    uint32_t slot = node_word_[x];
    node_word_[x] = kNone;
    g_.clear(x, kHasCached);
    cache_free_.push_back(slot);
    return std::exchange(cache_pool_[slot], {});
  }

  // ---- runnable processing ------------------------------------------------------
  void process_runnable() {
    while (!runnable_.empty()) {
      candidates_.swap(runnable_);
      runnable_.clear();
      while (!candidates_.empty()) {
        uint32_t k = candidates_.back();
        candidates_.pop_back();
        if (g_.has(k, kWalked) || g_.has(k, kPlaced)) continue;
        if (g_.has(k, kOutput)) {
          place(k);
          continue;
        }
        follow_branches(k);
      }
    }
  }

  void follow_branches(uint32_t k) {
    // Several dependents and none that depends on k alone: no branch can
    // start here, so the walk only marks k. Common enough in wide graphs to
    // skip building a path for it.
    if (g_.dependents.row_len(k) > 1 && !g_.has(k, kSoloDependent)) {
      g_.set(k, kWalked);
      return;
    }
    auto& branches = branches_;
    Path first = new_path();
    first.push_back(k);
    branches.clear();
    branches.emplace_back(0, std::move(first));
    // A queue over a vector: entries before `next` are spent husks.
    for (size_t next = 0; next < branches.size(); ++next) {
      auto [s, path] = std::move(branches[next]);
      for (;;) {
        const uint32_t c = path.back();
        g_.set(c, kWalked);
        auto dependents = g_.dependents.row(c);
        const uint32_t dep_count = g_.deps.row_len(c);
        if (dependents.empty()) {
          if (g_.unmet[c] <= 1) {
            place_path(path);
          } else {
            g_.clear(c, kWalked);
          }
          recycle(std::move(path));
          break;
        }
        if (path.size() == 1 || dep_count == 1) {
          if (dependents.size() > 1) {
            // Only dependents with a single dependency start a branch; picking
            // them before the stable sort gives the same order for less work.
            branch_deps_.clear();
            if (g_.has(c, kSoloDependent)) {
              for (uint32_t z : dependents) {
                if (g_.deps.row_len(z) == 1) branch_deps_.push_back(z);
              }
            }
            sort_by_key(g_, branch_deps_);
            for (uint32_t z : branch_deps_) {
              Path longer = new_path();
              longer.reserve(path.size() + 1);
              longer.assign(path.begin(), path.end());
              longer.push_back(z);
              branches.emplace_back(s + 1, std::move(longer));
            }
            recycle(std::move(path));
            break;
          }
          path.push_back(dependents[0]);
          continue;
        }
        if (has_cached(c)) {
          join_cached(c, s, std::move(path), branches);
          break;
        }
        if (dep_count > 1 && g_.unmet[c] <= 1) {
          place_path(path);
          recycle(std::move(path));
          break;
        }
        cached(c).push_back(std::move(path));
        g_.clear(c, kWalked);
        break;
      }
    }
  }

  // A path reached c, which already holds paths from other dependencies. Once
  // the paths cover what c still waits for, they run together.
  void join_cached(uint32_t c, uint64_t s, Path path, std::vector<std::pair<uint64_t, Path>>& branches) {
    cached(c).push_back(std::move(path));
    g_.clear(c, kWalked);
    if (cached(c).size() < g_.unmet[c]) return;
    std::vector<Path> pruned;
    for (Path& p : take_cached(c)) {
      if (!g_.has(p[p.size() - 2], kPlaced)) {
        pruned.push_back(std::move(p));
      } else {
        recycle(std::move(p));
      }
    }
    if (pruned.size() < g_.unmet[c]) {
      cached(c) = std::move(pruned);
      return;
    }
    if (s > 1) {
      Path joined = new_path();
      for (Path& p : pruned) {
        joined.insert(joined.end(), p.begin(), p.end());
        recycle(std::move(p));
      }
      branches.emplace_back(s - 1, std::move(joined));
      return;
    }
    // Place each path up to its first node that still waits; a waiting path
    // goes to the back and resumes where it stopped once others have run.
    std::deque<std::pair<size_t, Path>> queue;
    for (Path& p : pruned) queue.emplace_back(0, std::move(p));
    size_t stalled = 0;  // paths in a row that made no progress
    while (!queue.empty()) {
      auto [at, p] = std::move(queue.front());
      queue.pop_front();
      size_t before = at;
      while (at < p.size() && g_.unmet[p[at]] == 0) place(p[at++]);
      if (at == p.size()) {
        stalled = 0;
        recycle(std::move(p));
        continue;
      }
      stalled = at == before ? stalled + 1 : 0;
      queue.emplace_back(at, std::move(p));
      if (stalled >= queue.size()) {
        // Every remaining path waits on something outside them; hand them back
        // to c so the walk picks them up instead of spinning here.
        auto& keep = cached(c);
        for (auto& [offset, rest] : queue) keep.push_back(std::move(rest));
        return;
      }
    }
  }

  Graph& g_;
  bool any_attached_ = false;  // whether any node carries detached data inputs
  uint64_t next_priority_ = 0;
  uint64_t placed_count_ = 0;

  std::vector<uint32_t> node_word_;  // see prepare
  std::vector<uint32_t> non_input_outputs_;
  std::vector<uint32_t> bucket_head_, bucket_tail_;
  std::vector<uint64_t> bucket_count_;
  std::vector<uint32_t> entry_node_, entry_next_, touched_;
  uint64_t lowest_ = 0, highest_ = 0, shift_ = 0;
  bool has_everywhere_ = false;
  SetRef everywhere_ = kEmptySet;

  uint64_t reachable_count_ = 0;
  std::vector<uint32_t> runnable_, candidates_;
  std::vector<std::pair<uint64_t, Path>> branches_;
  std::vector<Path> spare_paths_;
  std::vector<std::vector<Path>> cache_pool_;
  std::vector<uint32_t> cache_free_;

  std::vector<uint32_t> start_list_;
  std::vector<uint32_t> critical_;
  std::vector<uint32_t> frontier_, walk_deps_, branch_deps_, place_stack_;
  uint32_t fallback_cursor_ = 0;
};

}  // namespace

Result<void, OrderError> assign_priorities(Graph& g) { return Orderer(g).run(); }

}  // namespace lorvik::ordering::detail
