// The ledger of a worker's unacknowledged drop orders against a plain
// multiset of keys: whatever order orders, acknowledgements and questions
// come in, it must answer as the multiset does, since a wrong "no" passes a
// stale report for news of a new copy and a wrong "yes" ignores a real one.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/util/text.h"
#include "scheduler/state/drop_ledger.h"

namespace lorvik::scheduler {
namespace {

class Model {
 public:
  void note(const std::string& k) { ++counts_[k]; }
  bool acknowledge(const std::string& k) {
    auto it = counts_.find(k);
    if (it == counts_.end()) return false;
    if (--it->second == 0) counts_.erase(it);
    return true;
  }
  bool contains(const std::string& k) const { return counts_.contains(k); }
  size_t size() const {
    size_t n = 0;
    for (const auto& [k, c] : counts_) n += static_cast<size_t>(c);
    return n;
  }

 private:
  std::map<std::string, int> counts_;
};

// One step: note (+), acknowledge (-, with the answer expected), ask (?,
// with the answer expected) or clear (*).
struct Step {
  char op;
  const char* key;
  bool expect = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(DropLedger, AnswersAsAMultisetOfOrders) {
  const std::vector<Case> cases = {
      {"acknowledged in order", {{'+', "a"}, {'+', "b"}, {'-', "a", true}, {'?', "a", false}, {'-', "b", true}}},
      {"acknowledged out of order",
       {{'+', "a"}, {'+', "b"}, {'+', "c"}, {'-', "c", true}, {'?', "a", true}, {'-', "a", true}, {'-', "b", true},
        {'?', "b", false}}},
      {"a key ordered twice needs two acknowledgements",
       {{'+', "a"}, {'+', "a"}, {'-', "a", true}, {'?', "a", true}, {'-', "a", true}, {'?', "a", false},
        {'-', "a", false}}},
      {"twice, once before and once after a question",
       {{'+', "a"}, {'?', "a", true}, {'+', "a"}, {'-', "a", true}, {'?', "a", true}, {'-', "a", true},
        {'?', "a", false}}},
      {"an acknowledgement without an order changes nothing",
       {{'-', "x", false}, {'+', "a"}, {'-', "x", false}, {'?', "a", true}, {'-', "a", true}}},
      {"an unknown key out of order keeps the others",
       {{'+', "a"}, {'+', "b"}, {'-', "z", false}, {'?', "a", true}, {'?', "b", true}, {'-', "b", true},
        {'-', "a", true}}},
      {"cleared", {{'+', "a"}, {'+', "b"}, {'?', "a", true}, {'+', "c"}, {'*', ""}, {'?', "a", false},
                   {'?', "c", false}, {'-', "c", false}}},
      {"the same text in another string counts", {{'+', "k-1"}, {'?', "k-1", true}, {'-', "k-1", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DropLedger ledger;
    Model model;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      // A fresh key object each time: the ledger must match text, not storage.
      const Key k{std::string(s.key)};
      switch (s.op) {
        case '+':
          ledger.note(k);
          model.note(s.key);
          break;
        case '-':
          EXPECT_EQ(model.acknowledge(s.key), s.expect);
          EXPECT_EQ(ledger.acknowledge(k), s.expect);
          break;
        case '?':
          EXPECT_EQ(model.contains(s.key), s.expect);
          EXPECT_EQ(ledger.contains(k), s.expect);
          break;
        case '*':
          ledger.clear();
          model = Model();
          break;
        default:
          FAIL() << "bad step " << s.op;
      }
      EXPECT_EQ(ledger.size(), model.size());
      EXPECT_EQ(ledger.empty(), model.size() == 0);
    }
  }
}

// Long random runs: mostly in-order acknowledgements (the log's head), with
// questions, repeats and acknowledgements out of order mixed in, and runs
// long enough for the log to be moved down while it still holds orders.
TEST(DropLedger, RandomRunsMatchTheModel) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    DropLedger ledger;
    Model model;
    std::vector<std::string> sent;  // in order, acknowledged ones included
    size_t next_ack = 0;
    const size_t n_keys = seed % 3 == 0 ? 8 : 5000;
    for (int step = 0; step < 20000; ++step) {
      const uint32_t r = rng() % 100;
      if (r < 45) {
        std::string k = str_cat("k-", rng() % n_keys);
        ledger.note(Key(k));
        model.note(k);
        sent.push_back(std::move(k));
      } else if (r < 85 && next_ack < sent.size()) {
        const std::string& k = sent[next_ack++];
        ASSERT_EQ(ledger.acknowledge(Key(k)), model.acknowledge(k)) << k;
      } else if (r < 92) {
        const std::string k = str_cat("k-", rng() % n_keys);
        ASSERT_EQ(ledger.acknowledge(Key(k)), model.acknowledge(k)) << k;
      } else if (r < 99) {
        const std::string k = str_cat("k-", rng() % n_keys);
        ASSERT_EQ(ledger.contains(Key(k)), model.contains(k)) << k;
      } else {
        ASSERT_EQ(ledger.size(), model.size());
      }
    }
    // Everything still outstanding, acknowledged in order, empties both.
    while (next_ack < sent.size()) {
      const std::string& k = sent[next_ack++];
      ASSERT_EQ(ledger.acknowledge(Key(k)), model.acknowledge(k)) << k;
    }
    EXPECT_EQ(ledger.size(), model.size());
    EXPECT_EQ(ledger.empty(), model.size() == 0);
  }
}

// A worker that stays a few orders behind: the log keeps on either side of
// the length a question reads in place, with repeated keys, questions and
// acknowledgements out of order mixed in, so answers from the log, from the
// counts and from both at once are all checked.
TEST(DropLedger, ShortLogsMatchTheModel) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    DropLedger ledger;
    Model model;
    std::vector<std::string> sent;
    size_t next_ack = 0;
    const size_t max_lag = 2 + seed * 2;  // 4 .. 18
    for (int step = 0; step < 20000; ++step) {
      const uint32_t r = rng() % 100;
      if (r < 40 && sent.size() - next_ack < max_lag) {
        std::string k = str_cat("k-", rng() % 12);
        ledger.note(Key(k));
        model.note(k);
        sent.push_back(std::move(k));
      } else if (r < 70 && next_ack < sent.size()) {
        const std::string& k = sent[next_ack++];
        ASSERT_EQ(ledger.acknowledge(Key(k)), model.acknowledge(k)) << k;
      } else if (r < 73) {
        const std::string k = str_cat("k-", rng() % 12);
        ASSERT_EQ(ledger.acknowledge(Key(k)), model.acknowledge(k)) << k;
      } else {
        const std::string k = str_cat("k-", rng() % 12);
        ASSERT_EQ(ledger.contains(Key(k)), model.contains(k)) << k;
      }
      ASSERT_EQ(ledger.size(), model.size());
    }
  }
}

// A worker that keeps acknowledging while new orders come leaves no
// unbounded log behind: the orders outstanding, not all orders ever sent,
// decide what the ledger holds.
TEST(DropLedger, LongInOrderRunsKeepTheOutstandingOrders) {
  DropLedger ledger;
  constexpr int kLag = 3;
  for (int i = 0; i < 100000; ++i) {
    ledger.note(Key(str_cat("k-", i)));
    if (i >= kLag) {
      ASSERT_TRUE(ledger.acknowledge(Key(str_cat("k-", i - kLag))));
    }
  }
  EXPECT_EQ(ledger.size(), static_cast<size_t>(kLag));
  EXPECT_FALSE(ledger.contains(Key(str_cat("k-", 100000 - kLag - 1))));
  EXPECT_TRUE(ledger.contains(Key(str_cat("k-", 100000 - kLag))));
}

}  // namespace
}  // namespace lorvik::scheduler
