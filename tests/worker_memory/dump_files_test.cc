// Death-dump files: the per-user folder and file modes, never writing
// through a symlink, and the next worker's read-back (which dump it takes,
// what it passes over and leaves, and the escaped text it forwards).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "worker/memory/dump_files.h"

namespace lorvik::worker {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;

// The fixed time written into the dumps and handed to take_prior_death, so an age one nanosecond
// past the limit can be tested exactly, whatever the machine's clock says.
constexpr uint64_t kNow = 1'800'000'000'000'000'000;
constexpr uint64_t kSec = 1'000'000'000;

class DumpFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time out of one
    // another's folders.
    root = stdfs::temp_directory_path() /
           ("lorvik-dump-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run that ended early, under a reused process id, may have left; stray
    // dumps would change which one is taken.
    stdfs::remove_all(root);
    stdfs::create_directories(root);
  }
  void TearDown() override { stdfs::remove_all(root); }

  // A dump file in `dir` with `text`, named after `n`.
  std::string put(const stdfs::path& dir, int n, const std::string& text) {
    stdfs::create_directories(dir);
    // Follows the name pattern that write_dump uses, with 1 in the place of the process id.
    // Calling twice with the same `dir` and `n` overwrites the first file.
    const stdfs::path p = dir / ("lorvik-worker-sigterm-1-" + std::to_string(n) + ".json");
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the caller reads the file.
    std::ofstream(p) << text;
    return p.string();
  }
  // Pastes its arguments in unescaped, so `worker` must already be valid inside a JSON string and
  // `extra`, if given, must start with a comma. The fixed spacing lets a test compare the taken
  // text byte for byte.
  static std::string doc(std::string_view worker, uint64_t ts, std::string_view extra = "") {
    return std::string(R"({"kind":"lorvik_worker_sigterm_dump","worker":")") + std::string(worker) +
           R"(","timestamp_ns":)" + std::to_string(ts) + std::string(extra) + "}";
  }
  std::vector<std::string> names(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no set order; sorting makes two listings of the same folder compare
    // equal.
    std::sort(out.begin(), out.end());
    return out;
  }

  stdfs::path root;
};

// Has no dump_path member: write_dump adds that itself.
Json small_doc() {
  Json d = Json::object();
  d.set("kind", Json::str("lorvik_worker_sigterm_dump"));
  d.set("worker", Json::str("tcp://a:1"));
  return d;
}

TEST_F(DumpFilesTest, TheDefaultFolderIsPerUserAndPrivate) {
  const std::string dir = default_dump_directory(root.string());
  EXPECT_EQ(dir, root.string() + "/lorvik-death-dumps-" + std::to_string(::geteuid()));
  const std::string path = write_dump(small_doc(), DumpLocation{dir, true});
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Found opened up to others: taken back to 0700.
  ::chmod(dir.c_str(), 0777);
  // The repair happens as part of a write, so a second dump is needed before the mode is read
  // again.
  write_dump(small_doc(), DumpLocation{dir, true});
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DumpFilesTest, AFolderReachedThroughASymlinkIsNotWrittenInto) {
  const stdfs::path target = root / "elsewhere";
  stdfs::create_directories(target);
  const stdfs::path link = root / "dumps";
  stdfs::create_directory_symlink(target, link);
  testing::internal::CaptureStderr();
  const std::string path = write_dump(small_doc(), DumpLocation{link.string(), false});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stdfs::is_empty(target));
  // The document still reaches standard error, then the write error.
  EXPECT_NE(err.find("LORVIK_WORKER_SIGTERM_DUMP {"), std::string::npos);
  // The error line must carry the same path that write_dump returned, although no file was made
  // there.
  EXPECT_NE(err.find("LORVIK_WORKER_SIGTERM_DUMP_WRITE_ERROR path=" + path + " error="), std::string::npos);
  // find returns the largest size_t when nothing matches, so this order check means something only
  // together with the two presence checks above.
  EXPECT_LT(err.find("LORVIK_WORKER_SIGTERM_DUMP {"), err.find("_WRITE_ERROR"));
}

TEST_F(DumpFilesTest, TheFileHoldsTheStandardErrorDocumentWithItsPath) {
  testing::internal::CaptureStderr();
  const std::string path = write_dump(small_doc(), DumpLocation{(root / "d").string(), false});
  const std::string err = testing::internal::GetCapturedStderr();
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compares the whole captured output, so one extra line on standard error fails the test. The
  // file itself must end without the line break.
  EXPECT_EQ(err, "LORVIK_WORKER_SIGTERM_DUMP " + text + "\n");
  // Since the document contains its own path, the file name has to be settled before the text is
  // produced.
  EXPECT_EQ(json::parse(text).at("dump_path").as_string(), path);
  const std::string name = stdfs::path(path).filename().string();
  EXPECT_TRUE(name.starts_with("lorvik-worker-sigterm-" + std::to_string(::getpid()) + "-")) << name;
  EXPECT_TRUE(name.ends_with(".json")) << name;
}

// A dump of the asking worker wins over anyone else's, even a more recent one. In the first case
// the worker's own dumps are 50 s and 10 s old and another's is brand new: index 1, the 10 s one,
// is taken. Without an own dump the order turns round, and of 10 s and 20 s the older is taken.
TEST_F(DumpFilesTest, TheNextWorkerPrefersItsOwnNewestElseTheOldestRecent) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, uint64_t>> dumps;  // worker, timestamp
    // nullopt means nothing is taken and the folder stays as it was.
    std::optional<size_t> taken;                          // index into dumps
  };
  const Case cases[] = {
      {"own newest", {{"tcp://me:1", kNow - 50 * kSec}, {"tcp://me:1", kNow - 10 * kSec}, {"tcp://x:1", kNow}}, 1},
      {"else oldest of anyone", {{"tcp://x:1", kNow - 10 * kSec}, {"tcp://y:1", kNow - 20 * kSec}}, 1},
      {"300 s is still recent", {{"tcp://x:1", kNow - 300 * kSec}}, 0},
      {"older is not", {{"tcp://x:1", kNow - 300 * kSec - 1}}, std::nullopt},
      {"from the future is not", {{"tcp://me:1", kNow + 1}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A folder per case keeps the dumps left over by one case from being candidates in the next.
    const stdfs::path dir = root / c.what;
    std::vector<std::string> paths;
    for (size_t i = 0; i < c.dumps.size(); ++i) {
      paths.push_back(put(dir, static_cast<int>(i), doc(c.dumps[i].first, c.dumps[i].second)));
    }
    auto text = take_prior_death(dir.string(), "tcp://me:1", kNow);
    // Must stop the test on a mismatch, because the code below dereferences `text`.
    ASSERT_EQ(text.has_value(), c.taken.has_value()) << c.what;
    if (!c.taken) {
      EXPECT_EQ(names(dir).size(), c.dumps.size()) << c.what;
      continue;
    }
    const auto& [worker, ts] = c.dumps[*c.taken];
    EXPECT_EQ(*text, doc(worker, ts)) << c.what;
    EXPECT_FALSE(stdfs::exists(paths[*c.taken])) << c.what;  // taken and deleted
    EXPECT_EQ(names(dir).size(), c.dumps.size() - 1) << c.what;
  }
}

TEST_F(DumpFilesTest, OnlyWellFormedFilesOfThisUserAreRead) {
  const stdfs::path dir = root / "d";
  put(dir, 1, "not json");
  put(dir, 2, R"({"timestamp_ns":-5})");
  put(dir, 3, R"({"timestamp_ns":1.5e18})");
  put(dir, 4, R"([1,2])");
  // The padding alone is as long as the read limit, so the whole file exceeds it by the length of
  // the JSON around it. Its timestamp is current, so age is no reason to pass it over.
  put(dir, 5, std::string(R"({"timestamp_ns":)") + std::to_string(kNow) + R"(,"pad":")" +
                  std::string(kMaxDumpReadBytes, 'x') + "\"}");  // too large to read back
  // A symlink to a good dump elsewhere is not followed.
  const std::string elsewhere = put(root / "other", 6, doc("tcp://me:1", kNow));
  // The link's name fits the pattern and its target is a current dump of the asking worker, so
  // being a link is what rules it out.
  stdfs::create_symlink(elsewhere, dir / "lorvik-worker-sigterm-1-7.json");
  // Badly named files are not looked at.
  std::ofstream(dir / "lorvik-worker-sigterm-.txt") << doc("tcp://me:1", kNow);
  std::ofstream(dir / "other.json") << doc("tcp://me:1", kNow);
  const auto before = names(dir);
  EXPECT_FALSE(take_prior_death(dir.string(), "tcp://me:1", kNow).has_value());
  EXPECT_EQ(names(dir), before);  // nothing removed
  EXPECT_TRUE(stdfs::exists(elsewhere));
}

TEST_F(DumpFilesTest, ForwardedTextIsPrintableAsciiAndTheSameJson) {
  // A worker address with a line break and a fake log line, non-ASCII and
  // a character beyond the basic plane.
  const std::string nasty = "tcp://me:1\\n2026-01-01 ERROR forged\\u001b[31m \xc3\xa9 \xf0\x9f\x98\x80";
  // The extra text puts a raw line break between two members, where JSON allows white space. It
  // has to become printable without changing the parsed value.
  const std::string text = doc(nasty, kNow, ",\n  \"x\" : [1, 2]");
  put(root / "d", 1, text);
  // The asking worker is not the one in the dump, so this goes through the fallback to another
  // worker's dump.
  auto taken = take_prior_death((root / "d").string(), "tcp://nobody:1", kNow);
  ASSERT_TRUE(taken.has_value());
  // Read as unsigned char, since a UTF-8 byte such as 0xc3 may be negative as plain char and would
  // print misleadingly.
  for (unsigned char c : *taken) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
  // Compared as parsed values because the escaped bytes differ from the file's.
  EXPECT_EQ(json::parse(*taken), json::parse(text));
  // Escapes already in the text pass through unchanged; doubling their backslashes would alter the
  // JSON.
  EXPECT_EQ(escape_dump_text(R"({"a":"\"\\"})"), R"({"a":"\"\\"})");
  // The two bytes c3 a9 encode one character and so become one escape, not one per byte.
  EXPECT_EQ(escape_dump_text("{\"k\":\"\xc3\xa9\"}"), R"({"k":"\u00e9"})");
}

}  // namespace
}  // namespace lorvik::worker
