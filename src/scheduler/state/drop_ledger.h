// The drop orders (FreeKeys, CancelCompute) one worker has been sent and has
// not acknowledged yet, as a multiset of keys: a key ordered twice needs two
// acknowledgements.
//
// Orders are appended to a log in the order they are sent, and a worker
// acknowledges them in that order, so an acknowledgement nearly always names
// the oldest entry: it is taken off the log's head with one comparison,
// where a hash map would cost a probe into a large table for every order and
// again for every acknowledgement, far from anything else the release of a
// large graph touches. The counts map takes over whatever the log holds as
// soon as an acknowledgement out of order comes, or a membership question
// while the log is long; between them the two always hold exactly the
// orders outstanding.
//
// Owned by one worker's record on the scheduler thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/types/shared.h"

namespace lorvik::scheduler {

class DropLedger {
 public:
  // An order naming `key` was sent.
  void note(const Key& key) { log_.push_back(key); }

  // The worker acknowledged an order naming `key`: one of them leaves the
  // ledger. False, with nothing changed, when no order for it is outstanding.
  bool acknowledge(const Key& key) {
    if (head_ < log_.size() && log_[head_] == key) {
      pop_head();
      return true;
    }
    if (head_ < log_.size()) fold();
    auto it = counts_.find(key);
    if (it == counts_.end()) return false;
    if (--it->second == 0) counts_.erase(it);
    return true;
  }

  // Whether an order naming `key` is outstanding. Not const: a long log is
  // folded into the counts, so that a run of questions costs one probe each.
  // A short one is read where it lies: folding it would move the in-order
  // acknowledgements that follow from its head onto the counts map.
  bool contains(const Key& key) {
    if (log_.size() - head_ > kScanAtMost) {
      fold();
    } else {
      for (size_t i = head_; i < log_.size(); ++i) {
        if (log_[i] == key) return true;
      }
    }
    return !counts_.empty() && counts_.contains(key);
  }

  bool empty() const { return head_ == log_.size() && counts_.empty(); }

  // How many orders are outstanding.
  size_t size() const {
    size_t n = log_.size() - head_;
    for (const auto& [key, count] : counts_) n += count;
    return n;
  }

  void clear() {
    log_.clear();
    head_ = 0;
    counts_.clear();
  }

 private:
  // A log this long whose consumed front is at least half of it is moved
  // down, so that a worker acknowledging as fast as it is sent orders keeps
  // a log of bounded length.
  static constexpr size_t kCompactAfter = 1024;
  // The longest log a question reads entry by entry.
  static constexpr size_t kScanAtMost = 8;

  void pop_head() {
    // The key's memory goes now, not when the log is next emptied.
    log_[head_++] = Key();
    if (head_ == log_.size()) {
      log_.clear();
      head_ = 0;
    } else if (head_ >= kCompactAfter && 2 * head_ >= log_.size()) {
      log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  void fold() {
    for (size_t i = head_; i < log_.size(); ++i) ++counts_[std::move(log_[i])];
    log_.clear();
    head_ = 0;
  }

  std::vector<Key> log_;
  size_t head_ = 0;  // entries before it are acknowledged (and empty)
  boost::unordered_flat_map<Key, uint32_t, std::hash<Key>> counts_;
};

}  // namespace lorvik::scheduler
