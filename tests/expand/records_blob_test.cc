// The records blob decoder: every error text, the lies a client can tell
// (counts, nesting, function indexes, expansion size) and the decoded values.
#include "scheduler/expand/records_blob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "expand/blob_writer.h"

namespace lorvik::expand {
namespace {

using test::BlobWriter;

// Blobs are written by hand, mostly one field away from valid, and run through decode_blob to see
// where it stops or what it yields. The failure tests go through this helper, which turns the
// result into one string: the error text, or "(decoded)" when there was no error, so a case that
// wrongly succeeds shows up as a plain mismatch. Many of them build on one_chunk, which writes the
// header and name tables and leaves the task count and tasks to the caller. The success tests read
// tasks, keys, dependencies and argument pickles from the decoded result instead.
std::string decode_error(const std::vector<uint8_t>& blob, const DecodeLimits& limits = {}) {
  auto r = decode_blob(blob, {}, std::vector<uint8_t>{'D'}, limits);
  if (r.ok()) return "(decoded)";
  return r.error().what();
}

// A blob of one chunk: names "x" (task) and "d" (dep), one function "F",
// then `body` written as the task list (count included).
template <class Body>
std::vector<uint8_t> one_chunk(Body body, uint32_t functions = 1) {
  BlobWriter w;
  w.u8(1).u32(1);
  // Both name tables have a single entry, so index 0 is the only valid one for tasks and for
  // dependencies, and function indexes must stay below `functions`.
  w.u8(1).u32(1).str("x").u32(1).str("d").u32(functions);
  for (uint32_t i = 0; i < functions; ++i) w.str("F");
  body(w);
  return w.bytes;
}

std::string pickle_of(const PickleValue& v) {
  // Expected arguments are compared as pickle bytes, since the decoder hands out bytes and not a
  // value tree.
  auto b = pickle_emit::arguments_pickle(v);
  EXPECT_TRUE(b.ok());
  return std::string(b->begin(), b->end());
}

TEST(RecordsBlob, ErrorTexts) {
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    std::string error;
  };
  auto task = [](auto slots) {
    return one_chunk([&](BlobWriter& w) {
      // One task, ('x',), with function 0 and a slot count of 1; the caller writes that single
      // slot, starting with its tag.
      w.u32(1).u32(0).coord({}).u8(0).u32(0).u8(1);
      slots(w);
    });
  };
  std::vector<Case> cases = {
      {"empty input", {}, "unexpected end of records blob"},
      {"protocol version 2", BlobWriter().u8(2).bytes, "records protocol version 2, expected 1"},
      {"grammar version 0", BlobWriter().u8(1).u32(1).u8(0).u32(0).u32(0).u32(0).u32(0).bytes,
       "records chunk grammar version 0, expected 1"},
      {"cut inside an i64", [&] {
         auto b = task([](BlobWriter& w) { w.u8(4).u8(0).i64(7); });
         // The i64 is the last field and takes 8 bytes, so dropping 3 leaves 5: tag and number
         // kind still read well, and the end comes in the middle of the value.
         b.resize(b.size() - 3);
         return b;
       }(),
       "unexpected end of records blob"},
      {"non-utf8 task name", BlobWriter().u8(1).u32(1).u8(1).u32(1).raw_str({0xff, 0xfe}).u32(0).u32(0).u32(0).u32(0).bytes,
       "non-utf8 string in records blob"},
      {"task name index", one_chunk([](BlobWriter& w) { w.u32(1).u32(1).coord({3}).u8(2).u8(0); }),
       "task name index out of range"},
      {"dep name index", task([](BlobWriter& w) { w.u8(0).u32(1).coord({1, 2}); }), "dep name index out of range"},
      {"compute tag", one_chunk([](BlobWriter& w) { w.u32(1).u32(0).coord({}).u8(1).u8(0); }),
       "unknown compute tag 1"},
      {"index element tag", task([](BlobWriter& w) { w.u8(1).u8(1).u8(9); }), "unknown index-element tag 9"},
      {"scalar num tag", task([](BlobWriter& w) { w.u8(4).u8(2); }), "unknown scalar num tag 2"},
      {"slot tag 5", task([](BlobWriter& w) { w.u8(5); }), "unsupported slot tag 5 (literal/callkw?)"},
      {"slot tag 255", task([](BlobWriter& w) { w.u8(255); }), "unsupported slot tag 255 (literal/callkw?)"},
      {"function index past the table",
       one_chunk([](BlobWriter& w) { w.u32(1).u32(0).coord({}).u8(0).u32(1).u8(0); }),
       "function index out of range"},
      {"function index wraps nothing in 64 bits",
       one_chunk([](BlobWriter& w) { w.u32(1).u32(0).coord({}).u8(0).u32(0xffffffff).u8(0); }),
       "function index out of range"},
  };
  // A failing EXPECT does not stop the loop, so one run reports each text that differs.
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.blob), c.error) << c.name;
}

// A declared count the remaining bytes cannot hold is a short blob, refused
// before anything is reserved for it (the blobs are a few bytes long).
TEST(RecordsBlob, CountsBeyondTheRemainingBytesAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
  };
  std::vector<Case> cases = {
      {"chunks", BlobWriter().u8(1).u32(0xffffffff).bytes},
      {"task names", BlobWriter().u8(1).u32(1).u8(1).u32(0x40000000).bytes},
      {"dep names", BlobWriter().u8(1).u32(1).u8(1).u32(0).u32(0xffffffff).bytes},
      {"functions", BlobWriter().u8(1).u32(1).u8(1).u32(0).u32(0).u32(0xffffffff).bytes},
      {"tasks", BlobWriter().u8(1).u32(1).u8(1).u32(0).u32(0).u32(0).u32(0x7fffffff).bytes},
      {"nested slots", one_chunk([](BlobWriter& w) { w.u32(1).u32(0).coord({}).u8(2).u8(1).u8(3).u32(0xffffffff); })},
      {"function bytes", BlobWriter().u8(1).u32(1).u8(1).u32(0).u32(0).u32(1).u32(0xffffffff).bytes},
  };
  // Each blob ends right after its oversized count, so not even one element could follow. The
  // limits are the defaults, and the answer must still be the short-blob text and not one about
  // the budget.
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.blob), "unexpected end of records blob") << c.name;
}

TEST(RecordsBlob, NestingIsCapped) {
  auto nested = [](size_t levels) {
    return one_chunk([&](BlobWriter& w) {
      w.u32(1).u32(0).coord({}).u8(2).u8(1);
      // A level is list tag 3 with a count of 1, five bytes in all, so 200,000 levels make a blob
      // of about a megabyte that is otherwise valid. The scalar written after the loop closes the
      // innermost list.
      for (size_t i = 0; i < levels; ++i) w.u8(3).u32(1);
      w.u8(4).u8(0).i64(1);
    });
  };
  DecodeLimits limits;
  // The cap is inclusive: 8 nested lists decode and the ninth is refused.
  limits.max_depth = 8;
  EXPECT_EQ(decode_error(nested(8), limits), "(decoded)");
  EXPECT_EQ(decode_error(nested(9), limits), "records blob nests list slots deeper than 8 levels");
  // The default cap holds a blob far deeper than the stack would bear.
  EXPECT_EQ(decode_error(nested(200000)), "records blob nests list slots deeper than 64 levels");
}

// A few bytes that name a long dependency many times, or a large function
// for many tasks, must not expand without bound.
TEST(RecordsBlob, DecodedBytesAreBudgeted) {
  const std::string long_name(1000, 'd');
  auto many_refs = [&](uint32_t refs) {
    BlobWriter w;
    w.u8(1).u32(1).u8(1).u32(1).str("x").u32(1).str(long_name).u32(0).u32(1);
    // The task uses the default function and has one slot, a list of `refs` entries. Each entry
    // costs 6 bytes in the blob but stands for a key of more than 1000 characters.
    w.u32(0).coord({}).u8(2).u8(1).u8(3).u32(refs);
    for (uint32_t i = 0; i < refs; ++i) w.u8(0).u32(0).coord({});
    return w.bytes;
  };
  auto many_tasks = [&](uint32_t tasks) {
    BlobWriter w;
    w.u8(1).u32(1).u8(1).u32(1).str("x").u32(0).u32(1).str(std::string(10000, 'F')).u32(tasks);
    // The coordinate i gives each task its own key, while function index 0 points them at the same
    // 10,000 bytes, which the blob holds once.
    for (uint32_t i = 0; i < tasks; ++i) w.u32(0).coord({i}).u8(0).u32(0).u8(0);
    return w.bytes;
  };
  DecodeLimits limits;
  // The limit lies between the small and large cases. Ten references come to roughly 10,000 bytes
  // and a thousand to 1,000,000; ten tasks stand for 100,000 function bytes and a hundred for
  // 1,000,000. So a shared function counts against the budget for each task that names it.
  limits.max_decoded_bytes = 200000;
  const std::string over = "records blob expands beyond the decoded-bytes budget of 200000 bytes";
  EXPECT_EQ(decode_error(many_refs(10), limits), "(decoded)");
  EXPECT_EQ(decode_error(many_refs(1000), limits), over);
  EXPECT_EQ(decode_error(many_tasks(10), limits), "(decoded)");
  EXPECT_EQ(decode_error(many_tasks(100), limits), over);
}

TEST(RecordsBlob, EmptyBlobAndTrailingBytes) {
  // The first blob is version 1 and a chunk count of 0. The second adds three bytes after the last
  // chunk, which are ignored and not reported as an error.
  for (auto blob : {std::vector<uint8_t>{1, 0, 0, 0, 0}, std::vector<uint8_t>{1, 0, 0, 0, 0, 9, 9, 9}}) {
    auto r = decode_blob(blob, {}, {});
    ASSERT_TRUE(r.ok()) << r.error().what();
    EXPECT_TRUE(r->tasks.empty());
    // Without a task that wants it, the default function gets no table entry.
    EXPECT_TRUE(r->functions.empty());
  }
}

TEST(RecordsBlob, DecodesKeysValuesDepsAndGroups) {
  BlobWriter w;
  w.u8(1).u32(2);
  // Chunk 0: two functions, tasks ('x',) and ('x', 3, 0).
  w.u8(1).u32(1).str("x").u32(2).str("d").str("x").u32(2).str("F0").str("F1").u32(2);
  // Function index 1 is "F1", and the 5 announces the five slots written by the next lines.
  w.u32(0).coord({}).u8(0).u32(1).u8(5);
  w.u8(0).u32(0).coord({1, 2});                                          // dep ('d', 1, 2)
  // Slot tag 1 is an index tuple, here of 2 elements: element tag 1 is an integer, and element tag
  // 0 a slice whose start, stop and step each have a presence byte, all 0 here.
  w.u8(1).u8(2).u8(1).i64(-4).u8(0).u8(0).u8(0).u8(0);                   // (-4, slice(None, None, None))
  w.u8(2).u8(2).i64(5).i64(6);                                           // (5, 6)
  w.u8(3).u32(2).u8(4).u8(1).f64(2.5).u8(0).u32(1).coord({});            // [2.5, ('x',) dep]
  // The presence bytes read 1, 0 and 7: start is 1, stop is None and step is -1. A presence byte
  // of 7 works like 1, so the decoder tests for non-zero.
  w.u8(1).u8(1).u8(0).u8(1).i64(1).u8(0).u8(7).i64(-1);                  // (slice(1, None, -1),)
  w.u32(0).coord({3, 0}).u8(2).u8(1).u8(0).u32(1).coord({3, 0});         // self reference, default function
  // Chunk 1: its base counts the default entry; tag 2 reuses it.
  w.u8(1).u32(1).str("y").u32(0).u32(1).str("G").u32(2);
  // Function index 0 is local to the chunk. Chunk 0 left three table entries, F0, F1 and the
  // default, so it becomes 0 + 3 = 3, which is "G".
  w.u32(0).coord({7}).u8(0).u32(0).u8(0);
  w.u32(0).coord({8}).u8(2).u8(0);
  w.u8(0xee);  // ignored

  // One group for two chunks, so chunk 1 has no entry to find.
  std::vector<std::optional<SharedString>> groups = {SharedString("g0")};
  const std::vector<uint8_t> def = {'D', 'E', 'F'};
  auto r = decode_blob(w.bytes, groups, def);
  ASSERT_TRUE(r.ok()) << r.error().what();
  ASSERT_EQ(r->tasks.size(), 4u);
  ASSERT_EQ(r->functions.size(), 4u);
  EXPECT_EQ(r->functions[0].view(), "F0");
  EXPECT_EQ(r->functions[1].view(), "F1");
  EXPECT_EQ(r->functions[2].view(), "DEF");
  EXPECT_EQ(r->functions[3].view(), "G");

  const auto& t0 = r->tasks[0];
  EXPECT_EQ(r->key(t0), "('x',)");
  EXPECT_EQ(t0.function, 1u);
  // The dependency on ('x',) sits inside a list slot, so nested references must be collected as
  // well as top-level ones.
  EXPECT_EQ(r->dep_list(t0), (std::vector<std::string>{"('d', 1, 2)", "('x',)"}));
  ASSERT_TRUE(r->group(t0).has_value());
  EXPECT_EQ(r->group(t0)->view(), "g0");
  using V = PickleValue;
  const V expected = V::tuple({
      V::future_key("('d', 1, 2)"),
      V::tuple({V::integer(-4), V::slice(std::nullopt, std::nullopt, std::nullopt)}),
      V::tuple({V::integer(5), V::integer(6)}),
      V::list({V::real(2.5), V::future_key("('x',)")}),
      V::tuple({V::slice(1, std::nullopt, -1)}),
  });
  auto args = r->arguments_pickle(t0);
  ASSERT_TRUE(args.ok()) << args.error().what();
  EXPECT_EQ(std::string(args->begin(), args->end()), pickle_of(expected));

  const auto& t1 = r->tasks[1];
  EXPECT_EQ(r->key(t1), "('x', 3, 0)");
  EXPECT_EQ(t1.function, 2u);
  // A task that depends on itself still decodes; the decoder reports the reference and leaves
  // cycles to later steps.
  EXPECT_EQ(r->dep_list(t1), (std::vector<std::string>{"('x', 3, 0)"}));
  args = r->arguments_pickle(t1);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(std::string(args->begin(), args->end()), pickle_of(V::tuple({V::future_key("('x', 3, 0)")})));

  EXPECT_EQ(r->key(r->tasks[2]), "('y', 7)");
  EXPECT_EQ(r->tasks[2].function, 3u);
  EXPECT_FALSE(r->group(r->tasks[2]).has_value());  // the group table is shorter
  args = r->arguments_pickle(r->tasks[2]);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(std::string(args->begin(), args->end()), pickle_of(V::tuple({})));
  // The second use of the default points back at entry 2, so the table does not grow for it.
  EXPECT_EQ(r->tasks[3].function, 2u);
  // Tasks name their function; the table's bytes are shared, never copied.
  EXPECT_TRUE(r->functions[2].use_count() == 1);
}

// Key texts read exactly as Python's str() of the tuple (name, 1, 2), so a
// name with quotes, backslashes or unprintable characters still links.
TEST(RecordsBlob, KeyStringIsPythonsTupleText) {
  struct Case {
    std::string name;
    std::string key;
  };
  std::vector<Case> cases = {
      {"x", "('x', 1, 2)"},
      {"it's", "(\"it's\", 1, 2)"},
      {"say \"hi\"", "('say \"hi\"', 1, 2)"},
      {"both ' and \"", "('both \\' and \"', 1, 2)"},
      {"back\\slash", "('back\\\\slash', 1, 2)"},
      {"tab\tnl\ncr\r", "('tab\\tnl\\ncr\\r', 1, 2)"},
      {"bell\x07" "del\x7f", "('bell\\x07del\\x7f', 1, 2)"},
      {"caf\xc3\xa9", "('caf\xc3\xa9', 1, 2)"},
      {"nbsp\xc2\xa0", "('nbsp\\xa0', 1, 2)"},
      {"zw\xe2\x80\x8b", "('zw\\u200b', 1, 2)"},
      {"emoji\xf0\x9f\x98\x80", "('emoji\xf0\x9f\x98\x80', 1, 2)"},
      {"ls\xe2\x80\xa8", "('ls\\u2028', 1, 2)"},
      {"priv\xf3\xb0\x80\x80", "('priv\\U000f0000', 1, 2)"},
      {"soft\xc2\xad", "('soft\\xad', 1, 2)"},
      {"", "('', 1, 2)"},
  };
  const std::vector<uint32_t> coord = {1, 2};
  for (const auto& c : cases) EXPECT_EQ(key_string(c.name, coord), c.key) << c.name;
  // With no coordinates the text keeps the trailing comma of a one-element Python tuple.
  EXPECT_EQ(key_string("x", {}), "('x',)");
  // The largest 32-bit value must print as unsigned; read as signed it would come out as -1 and
  // the key would no longer match.
  const std::vector<uint32_t> big = {4294967295u, 0};
  EXPECT_EQ(key_string("x", big), "('x', 4294967295, 0)");
}

}  // namespace
}  // namespace lorvik::expand
