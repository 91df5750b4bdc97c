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
  // Non-input outputs by degree. Searching a bucket reads the tops of two
  // heaps of its candidates in target order (least key first, the earlier
  // entry among equal keys): all of them, and the reachable ones, so picking a
  // target costs a logarithm instead of a scan of a bucket that may hold most
  // of the graph's outputs. Degree updates run per (input, output) pair, far
  // more often than searches, and searches go to the lowest buckets only. So
  // only buckets up to `listed_` keep lists, and a node entering one is just
  // appended to its arrivals, which reach the heaps when the bucket is
  // searched; a search above `listed_` first lists the buckets up to twice as
  // far from the outputs themselves, which happens a logarithm of times.
  // A node is a candidate of bucket d exactly while its output flag is set
  // and its degree is d; entries that stopped being one leave when they
  // surface or when their list is compacted. Bucket indices never exceed the
  // largest initial degree, so only those are kept; beyond them every count
  // is zero.
  struct Candidate {
    uint32_t group;  // the node's place in key order; equal keys share it
    uint32_t node;
    uint64_t entry;  // when it entered the bucket, for ties between equal keys
  };
  // Heap order: the top is the least group, and the earliest entry within it.
  static bool after(const Candidate& a, const Candidate& b) {
    return a.group != b.group ? a.group > b.group : a.entry > b.entry;
  }
  // The lists of one searched bucket.
  struct Listing {
    std::vector<uint32_t> arrived, arrived_reachable;  // not yet in the heaps
    std::vector<Candidate> all, reachable;             // heaps
    uint32_t members = 0;                              // candidates, wherever they are kept
  };

  uint64_t count_at(uint64_t d) const { return d < bucket_count_.size() ? bucket_count_[d] : 0; }

  // Output flags only clear and input flags never change during the walk, so
  // these are the non-input outputs not yet placed.
  bool bucketed(uint32_t z) const { return (g_.flags[z] & (kOutput | kInput)) == kOutput; }
  bool in_bucket(uint32_t z, uint32_t d) const { return g_.has(z, kOutput) && node_word_[z] == d; }
  // Whether bucket d keeps lists; bucket 0 is never searched.
  bool listed(uint32_t d) const { return d != 0 && d <= listed_; }
  // The lists of a listed bucket, made when a candidate first needs them:
  // degrees can run to the number of inputs, most of them never held.
  Listing& listing(uint32_t d) {
    if (listing_at_[d] == kNone) {
      listing_at_[d] = static_cast<uint32_t>(listings_.size());
      listings_.emplace_back();
    }
    return listings_[listing_at_[d]];
  }

  // Every entry is dropped at most once, so keeping lists within a small
  // multiple of the members costs a constant per entry.
  static bool swollen(size_t entries, const Listing& l) { return entries > 2 * static_cast<size_t>(l.members) + 32; }

  void arrive(uint32_t d, Listing& l, std::vector<uint32_t>& list, uint32_t z) {
    list.push_back(z);
    if (swollen(list.size(), l)) std::erase_if(list, [&](uint32_t e) { return !in_bucket(e, d); });
  }

  // Moves the arrivals that are still candidates into `heap`; returns the
  // best candidate of the heap, or kNone.
  uint32_t best_of(uint32_t d, const Listing& l, std::vector<uint32_t>& arrived, std::vector<Candidate>& heap) {
    for (uint32_t z : arrived) {
      if (!in_bucket(z, d)) continue;
      heap.push_back(Candidate{group_[z], z, entry_of_.empty() ? 0 : entry_of_[z]});
      std::push_heap(heap.begin(), heap.end(), after);
    }
    arrived.clear();
    if (swollen(heap.size(), l)) {
      std::erase_if(heap, [&](const Candidate& e) { return !in_bucket(e.node, d); });
      std::make_heap(heap.begin(), heap.end(), after);
    }
    while (!heap.empty() && !in_bucket(heap.front().node, d)) {
      std::pop_heap(heap.begin(), heap.end(), after);
      heap.pop_back();
    }
    return heap.empty() ? kNone : heap.front().node;
  }

  // z joins bucket d (its degree is set by the caller). Its entry number
  // matters only beside equal keys, and is kept per node only when there are
  // some.
  void bucket_append(uint32_t d, uint32_t z) {
    if (!count_touched_[d]) {
      count_touched_[d] = 1;
      touched_.push_back(d);
    }
    ++bucket_count_[d];
    if (!entry_of_.empty()) entry_of_[z] = next_entry_++;
    if (!listed(d)) return;
    Listing& l = listing(d);
    ++l.members;
    arrive(d, l, l.arrived, z);
    if (g_.has(z, kReachable)) arrive(d, l, l.arrived_reachable, z);
  }

  // z, a bucketed node, leaves bucket d (moved or placed).
  void bucket_leave(uint32_t d) {
    if (listed(d)) --listings_[listing_at_[d]].members;
  }

  // z, a bucketed node, has just become reachable.
  void bucket_reached(uint32_t z) {
    const uint32_t d = node_word_[z];
    if (!listed(d)) return;
    Listing& l = listings_[listing_at_[d]];
    arrive(d, l, l.arrived_reachable, z);
  }

  // Lists the buckets past `listed_` up to at least d.
  void list_buckets(uint32_t d) {
    const auto last = static_cast<uint32_t>(bucket_count_.size() - 1);
    const uint32_t upto = std::min(last, std::max({d, 2 * listed_, 8u}));
    for (uint32_t z : non_input_outputs_) {
      const uint32_t at = node_word_[z];
      if (!g_.has(z, kOutput) || at <= listed_ || at > upto) continue;
      Listing& l = listing(at);
      ++l.members;
      l.arrived.push_back(z);
      if (g_.has(z, kReachable)) l.arrived_reachable.push_back(z);
    }
    listed_ = upto;
  }

  void buckets_clear() {
    for (uint32_t d : touched_) {
      bucket_count_[d] = 0;
      count_touched_[d] = 0;
    }
    touched_.clear();
    for (Listing& l : listings_) {
      l.arrived.clear();
      l.arrived_reachable.clear();
      l.all.clear();
      l.reachable.clear();
      l.members = 0;
    }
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
    // Inputs keep their rank here, from the connectivity walk; non-input
    // outputs their degree; other nodes, the slot of their cached paths (only
    // nodes that wait on a dependency hold paths, which inputs never do, and
    // outputs have no dependents to hold them for).
    node_word_.swap(g_.spare);
    for (uint32_t x = 0; x < count; ++x) {
      if (!g_.has(x, kInput)) node_word_[x] = 0;
    }
    for (uint32_t x = 0; x < count; ++x) {
      if (g_.has(x, kOutput)) start_list_.push_back(x);
    }
    sort_by_key(g_, start_list_);
    uint32_t max_degree = 0;
    for (uint32_t x = 0; x < count; ++x) {
      if (!g_.has(x, kOutput) || g_.has(x, kInput)) continue;
      non_input_outputs_.push_back(x);
      node_word_[x] = g_.packed_keys[x].input_size;
      max_degree = std::max(max_degree, node_word_[x]);
    }
    if (!non_input_outputs_.empty()) {
      // Every output's place in key order, from the sorted start list.
      group_.resize(count);
      bool ties = false;
      for (size_t i = 0; i < start_list_.size(); ++i) {
        const uint32_t x = start_list_[i];
        const bool tie = i > 0 && g_.compare_key(start_list_[i - 1], x) == 0;
        group_[x] = tie ? group_[start_list_[i - 1]] : static_cast<uint32_t>(i);
        ties = ties || tie;
      }
      if (ties) entry_of_.resize(count);
      bucket_count_.assign(static_cast<size_t>(max_degree) + 1, 0);
      count_touched_.assign(static_cast<size_t>(max_degree) + 1, 0);
      listing_at_.assign(static_cast<size_t>(max_degree) + 1, kNone);
      for (uint32_t x : non_input_outputs_) {
        lowest_ = std::min<uint64_t>(lowest_, node_word_[x]);
        highest_ = std::max<uint64_t>(highest_, node_word_[x]);
        bucket_append(node_word_[x], x);
      }
    }

    // Strategy: when inputs and outputs are of similar number but inputs
    // reach different numbers of outputs, start from the least key.
    bool reverse = false;
    const OutputLists& lists = g_.output_lists;
    if (g_.input_count > 0) {
      uint64_t diff = g_.input_count > g_.output_count ? g_.input_count - g_.output_count
                                                       : g_.output_count - g_.input_count;
      if (static_cast<double>(diff) / static_cast<double>(g_.input_count) < 0.8) {
        uint64_t reference = 0;
        for (uint32_t x = 0; x < count && !reverse; ++x) {
          if (!g_.has(x, kInput)) continue;
          const uint64_t s = lists.size(node_word_[x]);
          if (reference == 0) {
            reference = s;
          } else if (s != reference) {
            reverse = true;
          }
        }
      }
    }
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

  void update_degrees(uint32_t y, bool has_dependents) {
    if (!has_dependents) {
      // A node on its own reaches no output: its list need not be read.
      if (shift_ > 0) settle_shift();
      return;
    }
    // A node every non-input output depends on would touch every output's
    // degree; it is counted once in the pending shift instead.
    const uint32_t rank = node_word_[y];
    if (g_.output_lists.everywhere(rank)) {
      ++shift_;
      return;
    }
    if (shift_ > 0) settle_shift();
    g_.output_lists.for_each(rank, [this](uint32_t z) {
      if (!g_.has(z, kOutput)) return;
      uint32_t d = node_word_[z];
      if (bucket_count_[d] > 0) --bucket_count_[d];
      if (d > 1) {
        lowest_ = std::min<uint64_t>(lowest_, d - 1);
        bucket_leave(d);
        node_word_[z] = d - 1;
        bucket_append(d - 1, z);
      } else if (bucket_count_[d] == 0 && lowest_ != highest_) {
        // Past the last bucket every count is zero: straight to the highest.
        while (lowest_ < highest_ && count_at(lowest_) == 0) lowest_ = lowest_ < bucket_count_.size() ? lowest_ + 1 : highest_;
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
      // The least key among the reachable candidates, else among all.
      const auto at = static_cast<uint32_t>(d);
      if (at > listed_) list_buckets(at);
      if (listing_at_[at] == kNone) return OrderError::internal("non-empty candidate bucket");
      Listing& l = listings_[listing_at_[at]];
      target = best_of(at, l, l.arrived_reachable, l.reachable);
      if (target == kNone) target = best_of(at, l, l.arrived, l.all);
      if (target == kNone) return OrderError::internal("non-empty candidate bucket");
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
      if (bucketed(y)) bucket_leave(node_word_[y]);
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
      auto dependents = g_.dependents.row(y);
      if (g_.has(y, kInput)) update_degrees(y, !dependents.empty());
      ++placed_count_;
      const bool single = dependents.size() == 1;
      for (uint32_t z : dependents) {
        --g_.unmet[z];
        if (!g_.has(z, kReachable)) {
          g_.set(z, kReachable);
          ++reachable_count_;
          if (bucketed(z)) bucket_reached(z);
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
  std::vector<uint64_t> bucket_count_;  // per degree: the counts the target search trusts
  std::vector<uint8_t> count_touched_;  // per degree: whether its count is in touched_
  std::vector<uint32_t> touched_;       // degrees whose counts need clearing
  std::vector<uint32_t> listing_at_;    // per degree: its lists in listings_, or kNone
  std::vector<Listing> listings_;
  std::vector<uint32_t> group_;         // outputs' places in key order
  std::vector<uint64_t> entry_of_;      // bucketed nodes' entry numbers, kept only when keys tie
  uint64_t next_entry_ = 0;
  uint32_t listed_ = 0;                 // buckets 1 to this keep lists
  uint64_t lowest_ = 0, highest_ = 0, shift_ = 0;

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
