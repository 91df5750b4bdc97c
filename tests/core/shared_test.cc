/*
 * Checks shared string and byte values, whose copies refer to one reference-counted block, and the
 * ordering of priorities. The tests read use counts, storage identity and data addresses to tell
 * sharing from copying, and compare hashes to show that equality goes by content. Counts are also
 * checked after threads have copied one value concurrently, and lent memory is followed through a
 * weak pointer until its last user is gone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/types/priority.h"
#include "core/types/shared.h"

namespace lorvik {
namespace {

TEST(SharedString, CopiesShareStorageAndCompareByBytes) {
  Key a("x-1");
  Key b = a;
  Key c(std::string("x-1"));
  EXPECT_TRUE(a.same_storage(b));
  EXPECT_FALSE(a.same_storage(c));
  EXPECT_EQ(a, c);
  EXPECT_EQ(a.hash(), c.hash());
  // a and b hold one block; c has equal bytes in a block of its own, so it is not counted.
  EXPECT_EQ(a.use_count(), 2u);
  EXPECT_NE(a, Key("x-2"));
  EXPECT_LT(Key("a"), Key("b"));
  std::unordered_set<Key> set{a, c, Key("y")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(SharedString, EmptyValuesHoldNoStorage) {
  Key empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.use_count(), 0u);
  EXPECT_EQ(empty, Key(""));
  EXPECT_EQ(empty.view(), "");
  SharedBytes bytes;
  EXPECT_EQ(bytes.size(), 0u);
}

TEST(SharedString, EmbeddedNulAndMoveLeaveSourceEmpty) {
  // The length is passed because the plain literal would end at the first NUL, leaving one byte.
  std::string raw("a\0b", 3);
  Key k(raw);
  EXPECT_EQ(k.size(), 3u);
  Key moved = std::move(k);
  EXPECT_EQ(moved.view(), raw);
  EXPECT_TRUE(k.empty());  // NOLINT: moved-from state is defined
}

TEST(SharedString, CountsStayExactAcrossThreads) {
  Key k("shared-between-threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each closure holds a reference of its own; once the threads are joined, the 4 captures and
    // 40000 copies must all have been given back, leaving 1.
    threads.emplace_back([k] {
      for (int i = 0; i < 10000; ++i) {
        Key copy = k;
        (void)copy;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(k.use_count(), 1u);
}

// A map keyed by shared texts answers lookups by view: the view must hash as
// the kept value does, or the lookup lands in the wrong bucket and misses.
TEST(SharedString, TransparentMapFindsByViewWithoutACopy) {
  // Lookup by a view needs both a transparent hash and a transparent comparison; std::equal_to<>
  // supplies the second.
  std::unordered_map<SharedString, int, std::hash<SharedString>, std::equal_to<>> map;
  const std::string long_id = "tcp://" + std::string(300, 'w') + ":4000";
  const std::string with_nul("a\0b", 3);
  struct Case {
    std::string_view id;
    int value;
  };
  const Case cases[] = {{"tcp://10.0.0.1:8786", 1}, {"", 2}, {long_id, 3}, {with_nul, 4}, {"client-7f3a", 5}};
  for (const Case& c : cases) map.emplace(SharedString(c.id), c.value);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id of " << c.id.size() << " bytes");
    EXPECT_EQ(std::hash<SharedString>{}(c.id), SharedString(c.id).hash());
    auto it = map.find(c.id);
    ASSERT_NE(it, map.end());
    EXPECT_EQ(it->second, c.value);
  }
  // Near misses: a prefix, an extension, the NUL cut off.
  for (std::string_view absent : {std::string_view("tcp://10.0.0.1:878"), std::string_view("client-7f3a "),
                                  std::string_view("a"), std::string_view("b")}) {
    EXPECT_EQ(map.find(absent), map.end()) << absent;
  }
  map.erase(map.find(std::string_view("")));
  EXPECT_EQ(map.find(std::string_view("")), map.end()) << "an empty id is a key like any other";
}

TEST(SharedBytes, BuildWritesInPlace) {
  auto b = SharedBytes::build(4, [](uint8_t* p) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(i);
  });
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b.data()[3], 3);
  EXPECT_EQ(b, SharedBytes(std::string_view("\x00\x01\x02\x03", 4)));
}

TEST(SharedBytes, LentBytesStayWhereTheyAreAndKeepTheirOwner) {
  auto owner = std::make_shared<std::string>("lent bytes, not copied");
  std::weak_ptr<std::string> watch = owner;
  // Skips the 5 bytes of "lent " and lends the next 5.
  SharedBytes lent = SharedBytes::lend(owner->data() + 5, 5, owner);
  EXPECT_EQ(lent.data(), reinterpret_cast<const uint8_t*>(owner->data() + 5));
  EXPECT_EQ(lent.size(), 5u);
  EXPECT_EQ(lent.view(), "bytes");
  const SharedBytes copied(std::string_view("bytes"));
  EXPECT_EQ(lent, copied);
  EXPECT_EQ(lent.hash(), copied.hash());
  // One for the local pointer and one for the lent block.
  EXPECT_EQ(owner.use_count(), 2);
  SharedBytes second = lent;
  EXPECT_TRUE(second.same_storage(lent));
  EXPECT_EQ(owner.use_count(), 2) << "copies share the one block";
  owner.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(second.view(), "bytes");
  // Both copies share the block, so the owner goes only when the second is cleared too.
  lent = SharedBytes();
  second = SharedBytes();
  EXPECT_TRUE(watch.expired()) << "the last copy lets the owner go";
  // Nothing to lend: an empty value, and the owner is not kept.
  auto unused = std::make_shared<std::string>("x");
  EXPECT_TRUE(SharedBytes::lend(unused->data(), 0, unused).empty());
  EXPECT_EQ(unused.use_count(), 1);
}

TEST(Priority, OrdersLexicographicallyAndAbsentLast) {
  EXPECT_LT((Priority{5, 0}), (Priority{5, 1}));
  // The first number decides: 5 < 6 although 1 > -3.
  EXPECT_LT((Priority{5, 1}), (Priority{6, -3}));
  // These are the largest int64 less one and the largest int32, so even a nearly maximal priority
  // sorts before an absent one.
  EXPECT_LT((Priority{9223372036854775806, 2147483647}), effective_priority(std::nullopt));
  EXPECT_EQ(effective_priority(std::nullopt), Priority::absent());
}

}  // namespace
}  // namespace lorvik
