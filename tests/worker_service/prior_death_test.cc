// Which death dump a starting worker reads back, and what it leaves alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "worker/memory/dump_files.h"
#include "worker_service/worker_fixture.h"

namespace lorvik::worker::testing {
namespace {

// The tests put small JSON dumps in a scratch directory, call take_prior_death with kNow as the
// clock, and compare the returned text and the files still on disk. The fixture's helpers share
// that one directory, and a successful take removes the file it returns, so the order of puts and
// takes within a test matters. Because the clock is an argument, ages are exact to the nanosecond.
constexpr uint64_t kNow = 1'000'000'000'000'000;

// The timestamp is written unquoted, as a JSON integer. The worker text is not escaped, so it must
// hold no quotes or backslashes.
std::string dump(const std::string& worker, uint64_t ts) {
  return str_cat("{\"worker\":\"", worker, "\",\"timestamp_ns\":", ts, "}");
}

class PriorDeath : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& text) { write_file(dir.file(name), text); }
  bool exists(const std::string& name) { return std::filesystem::exists(dir.file(name)); }
  std::optional<std::string> take(std::string_view address = "tcp://me:1") {
    return take_prior_death(dir.path(), address, kNow);
  }
  ScratchDir dir;
};

TEST_F(PriorDeath, OwnDumpsWinAndTheNewestOfThemIsTaken) {
  put("lorvik-worker-sigterm-1-a.json", dump("tcp://me:1", kNow - 20));
  put("lorvik-worker-sigterm-1-b.json", dump("tcp://me:1", kNow - 10));
  // This is the oldest of the three, so it would win if ownership did not count; the ages are 20,
  // 10 and 30 ns, and the own dump aged 10 is expected.
  put("lorvik-worker-sigterm-2-c.json", dump("tcp://other:1", kNow - 30));
  EXPECT_EQ(take(), dump("tcp://me:1", kNow - 10));
  EXPECT_FALSE(exists("lorvik-worker-sigterm-1-b.json"));
  EXPECT_TRUE(exists("lorvik-worker-sigterm-1-a.json"));
  EXPECT_TRUE(exists("lorvik-worker-sigterm-2-c.json"));
}

TEST_F(PriorDeath, WithoutOwnDumpsTheOldestRecentOneIsTaken) {
  // Neither address is the default one that take() passes, so the order flips: age 20 beats age
  // 10.
  put("lorvik-worker-sigterm-1-a.json", dump("tcp://x:1", kNow - 10));
  put("lorvik-worker-sigterm-1-b.json", dump("tcp://y:1", kNow - 20));
  EXPECT_EQ(take(), dump("tcp://y:1", kNow - 20));
}

TEST_F(PriorDeath, TheWindowIsThreeHundredSecondsInclusiveAndTheFutureIsIgnored) {
  // Both files carry the worker's own address, so only their times can rule them out: one is a
  // nanosecond too old, the other a nanosecond ahead.
  put("lorvik-worker-sigterm-1-old.json", dump("tcp://me:1", kNow - kPriorDeathWindowNs - 1));
  put("lorvik-worker-sigterm-1-future.json", dump("tcp://me:1", kNow + 1));
  EXPECT_EQ(take(), std::nullopt);
  EXPECT_TRUE(exists("lorvik-worker-sigterm-1-old.json"));
  put("lorvik-worker-sigterm-1-edge.json", dump("tcp://me:1", kNow - kPriorDeathWindowNs));
  EXPECT_EQ(take(), dump("tcp://me:1", kNow - kPriorDeathWindowNs));
}

// Files passed over and left in place.
struct BadDump {
  const char* name;
  std::string file;
  std::string text;
};

class PriorDeathIgnores : public PriorDeath, public ::testing::WithParamInterface<BadDump> {};

TEST_P(PriorDeathIgnores, AndLeavesTheFile) {
  put(GetParam().file, GetParam().text);
  EXPECT_EQ(take(), std::nullopt);
  EXPECT_TRUE(exists(GetParam().file));
}

// 1e15 equals kNow and 999999999999999.0 is one nanosecond earlier, so those two are refused for
// how the number is written, not for its age. The wrong_prefix and wrong_suffix cases hold a
// valid, current dump, which leaves the name as the only reason.
INSTANTIATE_TEST_SUITE_P(
    Cases, PriorDeathIgnores,
    ::testing::Values(BadDump{"invalid_json", "lorvik-worker-sigterm-1.json", "{not json"},
                      BadDump{"not_an_object", "lorvik-worker-sigterm-1.json", "[1]"},
                      BadDump{"fractional_time", "lorvik-worker-sigterm-1.json",
                              "{\"timestamp_ns\":999999999999999.0}"},
                      BadDump{"exponent_time", "lorvik-worker-sigterm-1.json", "{\"timestamp_ns\":1e15}"},
                      BadDump{"negative_time", "lorvik-worker-sigterm-1.json", "{\"timestamp_ns\":-5}"},
                      BadDump{"no_time", "lorvik-worker-sigterm-1.json", "{\"worker\":\"tcp://me:1\"}"},
                      BadDump{"wrong_prefix", "lorvik-worker-1.json", dump("tcp://me:1", kNow)},
                      BadDump{"wrong_suffix", "lorvik-worker-sigterm-1.txt", dump("tcp://me:1", kNow)},
                      BadDump{"not_utf8", "lorvik-worker-sigterm-1.json",
                              "{\"worker\":\"\xff\",\"timestamp_ns\":1}"}),
    [](const auto& info) { return info.param.name; });

TEST_F(PriorDeath, AWorkerTextThatIsNotTextCountsAsEmpty) {
  put("lorvik-worker-sigterm-1.json", str_cat("{\"worker\":5,\"timestamp_ns\":", kNow, "}"));
  EXPECT_TRUE(take(""));
}

TEST_F(PriorDeath, ASymbolicLinkIsNeverFollowed) {
  ScratchDir elsewhere;
  write_file(elsewhere.file("secret.json"), dump("tcp://me:1", kNow));
  // The link's name and its target's content would both qualify. The assertion matters because a
  // failed symlink would leave an empty directory, and the nullopt check would then pass without
  // testing anything.
  ASSERT_EQ(::symlink(elsewhere.file("secret.json").c_str(), dir.file("lorvik-worker-sigterm-1.json").c_str()), 0);
  EXPECT_EQ(take(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(elsewhere.file("secret.json")));
}

TEST_F(PriorDeath, AMissingDirectoryYieldsNothing) {
  EXPECT_EQ(take_prior_death(dir.file("absent"), "tcp://me:1", kNow), std::nullopt);
}

}  // namespace
}  // namespace lorvik::worker::testing
