/*
 * Exercises a set and a map that hold no storage until something is inserted. The tests follow
 * each container through its life: unallocated, allocated by the first insert, then released again
 * when the last member is removed or take_all hands the contents over. The text form is checked
 * along the way, flat and indented.
 */
#include "core/collections/lazy.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/types/shared.h"

namespace lorvik {
namespace {

TEST(LazySet, UnallocatedBehavesAsEmpty) {
  LazySet<Key> s;
  EXPECT_FALSE(s.allocated());
  EXPECT_EQ(s.len(), 0u);
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(s.contains(Key("a")));
  EXPECT_FALSE(s.remove(Key("a")));
  EXPECT_EQ(s.begin(), s.end());
  EXPECT_EQ(s.debug_text(), "{}");
  EXPECT_EQ(s.debug_text(true), "{}");
  EXPECT_TRUE(s.take_all().empty());
  EXPECT_FALSE(s.allocated());
  // The whole set is one pointer wide, so an empty one costs its owner no more than that.
  EXPECT_EQ(sizeof(s), sizeof(void*));
}

TEST(LazySet, InsertAllocatesAndTakeAllOrLastRemovalReleases) {
  LazySet<Key> s;
  EXPECT_TRUE(s.insert(Key("a")));
  EXPECT_TRUE(s.allocated());
  // A duplicate is refused with false and leaves the set as it was, which is why the length below
  // is 2 after three inserts.
  EXPECT_FALSE(s.insert(Key("a")));
  EXPECT_TRUE(s.insert(Key("b")));
  EXPECT_EQ(s.len(), 2u);
  EXPECT_TRUE(s.contains(Key("b")));

  LazySet<Key> copy = s;  // deep copy
  EXPECT_TRUE(copy.remove(Key("a")));
  EXPECT_TRUE(s.contains(Key("a")));

  // The contents move out to the caller and the storage goes with them, so the set is back to its
  // unallocated state.
  auto all = s.take_all();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_FALSE(s.allocated());
  EXPECT_TRUE(s.empty());

  // "a" was removed from the copy earlier, so "b" is its last member and removing it frees the
  // storage.
  EXPECT_TRUE(copy.remove(Key("b")));
  EXPECT_FALSE(copy.allocated());
}

TEST(LazySet, DebugTextQuotesAndEscapesMembers) {
  LazySet<Key> one;
  one.insert(Key("client-\"1\""));
  EXPECT_EQ(one.debug_text(), "{\"client-\\\"1\\\"\"}");
  // The indented form puts one member on each line with a trailing comma, after the last one too.
  EXPECT_EQ(one.debug_text(true), "{\n    \"client-\\\"1\\\"\",\n}");

  LazySet<Key> two;
  two.insert(Key("a"));
  two.insert(Key("b"));
  // Iteration order is unspecified: accept either.
  const std::set<std::string> flat{"{\"a\", \"b\"}", "{\"b\", \"a\"}"};
  const std::set<std::string> pretty{"{\n    \"a\",\n    \"b\",\n}", "{\n    \"b\",\n    \"a\",\n}"};
  EXPECT_TRUE(flat.count(two.debug_text())) << two.debug_text();
  EXPECT_TRUE(pretty.count(two.debug_text(true))) << two.debug_text(true);

  std::set<std::string> seen;
  for (const Key& k : two) seen.insert(k.str());
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b"}));
}

TEST(LazyMap, InsertReplacesLookupAndRemove) {
  LazyMap<Key, Key> m;
  EXPECT_FALSE(m.allocated());
  EXPECT_EQ(m.get(Key("c1")), nullptr);
  EXPECT_EQ(m.remove(Key("c1")), std::nullopt);
  EXPECT_EQ(m.debug_text(), "{}");

  EXPECT_EQ(m.insert(Key("c1"), Key("tcp://w1")), std::nullopt);
  EXPECT_EQ(m.insert(Key("c1"), Key("tcp://w2")), std::optional<Key>(Key("tcp://w1")));
  ASSERT_NE(m.get(Key("c1")), nullptr);
  EXPECT_EQ(*m.get(Key("c1")), Key("tcp://w2"));
  EXPECT_EQ(m.len(), 1u);
  EXPECT_EQ(m.debug_text(), "{\"c1\": \"tcp://w2\"}");
  EXPECT_EQ(m.debug_text(true), "{\n    \"c1\": \"tcp://w2\",\n}");

  EXPECT_EQ(m.remove(Key("c1")), std::optional<Key>(Key("tcp://w2")));
  EXPECT_FALSE(m.allocated());

  m.insert(Key("a"), Key("x"));
  m.insert(Key("b"), Key("y"));
  auto all = m.take_all();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_FALSE(m.allocated());
  EXPECT_EQ(m.begin(), m.end());
}

// Keys are quoted in the text form, but a number value is printed without quotes.
TEST(LazyMap, NumbersPrintPlain) {
  LazyMap<Key, int> m;
  m.insert(Key("k"), -3);
  EXPECT_EQ(m.debug_text(), "{\"k\": -3}");
}

}  // namespace
}  // namespace lorvik
