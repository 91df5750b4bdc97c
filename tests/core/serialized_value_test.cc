/*
 * Checks that a serialized value turns borrowed buffers into owned ones on request, and that the
 * owners of the borrowed memory are let go at the right time. Each borrowed buffer points into a
 * reference-counted owner whose destructor bumps a counter in the fixture, so a test can read from
 * that counter whether memory was released too early, twice or not at all. The fixture also
 * records log events, which lets tests see whether materializing did work.
 */
#include "core/messages/serialized_value.h"

#include <gtest/gtest.h>

#include "core/logs/log.h"
#include "core/util/text.h"
#include "support/log_recorder.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lorvik {
namespace {

// Owner of borrowed test memory that counts how often it is released.
struct CountingOwner : BufferOwner {
  // The parameter hides the member of the same name here, so std::move takes from the parameter
  // and the member ends up owning the bytes that data() points to.
  CountingOwner(std::string text, std::atomic<int>* released) : text(std::move(text)), released(released) {}
  ~CountingOwner() override { released->fetch_add(1); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(text.data()); }
  std::string text;
  std::atomic<int>* released;
};

class SerializedValueTest : public ::testing::Test {
 protected:
  // Every event this thread emitted, as "level target message".
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    for (const auto& l : logs_.lines()) out.push_back(str_cat(static_cast<int>(l.level), " ", l.target, " ", l.message));
    return out;
  }

  // Adds a buffer borrowed from a fresh owner holding `text`.
  void Borrow(SerializedValue& v, const std::string& text) {
    auto owner = std::make_shared<CountingOwner>(text, &released_);
    // The address is taken from the owner's own copy, not from the argument: a short std::string
    // may keep its bytes inside the object, so only the heap-placed owner gives an address that
    // lasts as long as the buffer entry.
    v.zero_copy_buffers.push_back({owner, owner->data(), text.size()});
  }
  SerializedValue Value() {
    SerializedValue v;
    v.header = {'h', 'd', 'r'};
    v.buffer_itemsizes = {1, 8, 4};
    return v;
  }
  std::atomic<int> released_{0};
  testing::LogRecorder logs_;
};

TEST_F(SerializedValueTest, MaterializeCopiesBorrowedBytesInOrderAndReleasesOwners) {
  SerializedValue v = Value();
  Borrow(v, "abc");
  Borrow(v, "");
  Borrow(v, "defgh");
  v.materialize_buffers();
  EXPECT_TRUE(v.zero_copy_buffers.empty());
  ASSERT_EQ(v.buffers.size(), 3u);
  EXPECT_EQ(v.buffers[0], (Bytes{'a', 'b', 'c'}));
  EXPECT_TRUE(v.buffers[1].empty());
  EXPECT_EQ(v.buffers[2], (Bytes{'d', 'e', 'f', 'g', 'h'}));
  EXPECT_EQ(v.header, (Bytes{'h', 'd', 'r'}));
  EXPECT_EQ(v.buffer_itemsizes, (std::vector<uint8_t>{1, 8, 4}));
  EXPECT_EQ(released_.load(), 3);
  // The 3 buffers hold 3 + 0 + 5 = 8 bytes; the empty one is counted as well.
  EXPECT_EQ(Logged(), (std::vector<std::string>{
                          "1 lorvik_core::messages materialize_buffers: 3 buffers, 8 bytes total"}));
}

TEST_F(SerializedValueTest, MaterializeLeavesOwnedOrPlainValuesAlone) {
  SerializedValue plain = Value();
  plain.materialize_buffers();
  EXPECT_EQ(plain, Value());

  // Owned buffers win even when borrowed ones are present: nothing is copied
  // and the borrowed buffers stay (with their owners).
  SerializedValue both = Value();
  both.buffers = {Bytes{'x'}};
  Borrow(both, "yz");
  SerializedValue before = both.clone();
  both.materialize_buffers();
  EXPECT_EQ(both, before);
  EXPECT_EQ(both.zero_copy_buffers.size(), 1u);
  EXPECT_EQ(released_.load(), 0);
  EXPECT_TRUE(Logged().empty());
}

TEST_F(SerializedValueTest, MaterializeTreatsNullAddressAsNoBytes) {
  SerializedValue v = Value();
  v.zero_copy_buffers.push_back({nullptr, nullptr, 0});
  v.materialize_buffers();
  ASSERT_EQ(v.buffers.size(), 1u);
  EXPECT_TRUE(v.buffers[0].empty());
}

TEST_F(SerializedValueTest, CloneOwnsBytesAndSharesOwners) {
  SerializedValue v = Value();
  v.buffers = {Bytes{'o', 'w', 'n'}};
  Borrow(v, "borrowed");
  {
    SerializedValue c = v.clone();
    EXPECT_EQ(c, v);
    EXPECT_NE(c.header.data(), v.header.data());
    EXPECT_NE(c.buffers[0].data(), v.buffers[0].data());
    EXPECT_EQ(c.zero_copy_buffers[0].data, v.zero_copy_buffers[0].data);
    // One reference each for v and c; the local in Borrow is gone by now.
    EXPECT_EQ(v.zero_copy_buffers[0].owner.use_count(), 2);
  }
  EXPECT_EQ(released_.load(), 0);  // the original still holds its owner
  EXPECT_EQ(v.zero_copy_buffers[0].owner.use_count(), 1);
  v = SerializedValue{};
  EXPECT_EQ(released_.load(), 1);
}

// Values move between threads: whichever thread drops the last holder
// releases the owner, exactly once.
TEST_F(SerializedValueTest, LastDropOnAnyThreadReleasesOwnerOnce) {
  SerializedValue v = Value();
  Borrow(v, "shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The clone is made here on the main thread, so no thread touches v itself and it can be reset
    // while they run.
    threads.emplace_back([copy = v.clone()]() mutable {
      for (int i = 0; i < 1000; ++i) {
        SerializedValue again = copy.clone();
        (void)again;
      }
    });
  }
  v = SerializedValue{};
  // Joining first makes the count final, as each thread has then given up its clone.
  for (auto& t : threads) t.join();
  EXPECT_EQ(released_.load(), 1);
}

}  // namespace
}  // namespace lorvik
