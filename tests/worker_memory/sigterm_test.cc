// SIGTERM end to end: a child process runs the dump loop, is sent SIGTERM,
// and must leave its dump, print its standard-error line and die by the
// signal (what a Python parent sees as return code -15). Also: the previous
// SIGTERM action comes back when the last subscriber leaves.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "worker/memory/dump_files.h"
#include "worker/memory/sigterm.h"
#include "support/temp_dir.h"

extern char** environ;

namespace lorvik::worker {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

using lorvik::testing::TempDir;
constexpr const char* kDumpDir = "lorvik-sigterm-test";  // each child's dumps, removed after the test

// Reads what is available on `fd` until `done(text)` or the deadline.
template <class Done>
bool read_until(int fd, std::string& text, Clock::time_point deadline, Done done) {
  char buf[4096];
  // The predicate is tested before the first read, so text that already satisfies it returns true
  // without touching `fd`.
  while (!done(text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A remainder under one millisecond truncates to 0 and counts as expired, so poll never gets a
    // negative timeout, which would block without limit.
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the loop, which works out the remaining time
    // afresh.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file or a read error ends the wait early. The text has not changed since the loop's
    // test, so a predicate that looks only at the text gives false here.
    if (n <= 0) return done(text);
    text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

struct Ending {
  bool exited = false;  // within the time limit
  // The raw wait status. It is also filled when run_child had to use SIGKILL, so read it together
  // with `exited`.
  int status = 0;
  std::string out, err;
};

// Starts the child in `mode`, waits for "listening" unless `signal` is
// false, sends SIGTERM, and collects how it ended (10 s at most each).
Ending run_child(const std::string& mode, const std::string& dump_dir, bool signal = true) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe(out_pipe), 0);
  EXPECT_EQ(::pipe(err_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The child's own setting goes in first and an inherited one is skipped below, so the variable
  // appears once and the child cannot pick up the caller's directory.
  std::vector<std::string> env_text{"LORVIK_DEATH_DUMP_DIR=" + dump_dir};
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("LORVIK_DEATH_DUMP_DIR=")) continue;
    env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  // These pointers lead into the strings of `env_text`, which must not grow from here on: a
  // reallocation would leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = LORVIK_DUMP_CHILD;
  std::vector<char*> argv{program.data(), const_cast<char*>(mode.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno, so 0 means success.
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Ending end;
  EXPECT_EQ(spawned, 0);
  // Without a child there is no valid pid. Going on with -1 would make kill() signal every process
  // this user may signal.
  if (spawned != 0) return end;

  // One deadline covers all the waits below: if the child takes 4 s to print "listening", 6 s
  // remain for its standard error and its end.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  if (signal) {
    // A SIGTERM sent before the child has subscribed could kill it by the default action, with no
    // dump written.
    const bool listening = read_until(out_pipe[0], end.out, deadline, [](const std::string& t) {
      return t.find("listening\n") != std::string::npos;
    });
    // A failed expectation does not return, so the child is still signalled and reaped below.
    EXPECT_TRUE(listening) << "child never subscribed: " << end.out;
    ::kill(pid, SIGTERM);
  }
  // This predicate never holds, so the read goes on to end of file or the deadline. End of file
  // needs every write end closed: the parent's copies are closed above, the child's go when it
  // dies. Draining before waitpid also keeps the child from blocking on a full pipe.
  read_until(err_pipe[0], end.err, deadline, [](const std::string&) { return false; });
  while (Clock::now() < deadline) {
    // WNOHANG keeps the deadline in force. Polling is needed even after end of file, because a
    // dying process closes its descriptors before it can be reaped.
    if (::waitpid(pid, &end.status, WNOHANG) == pid) {
      end.exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL cannot be caught or blocked, so the blocking waitpid that follows gets its child and
  // leaves no zombie. `exited` stays false, which makes killed_by_sigterm reject this ending.
  if (!end.exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &end.status, 0);
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  return end;
}

// Only death by the signal itself counts: a child that catches SIGTERM and calls exit(143), the
// shell's 128 + 15, fails here. WTERMSIG has a meaning only once WIFSIGNALED holds.
bool killed_by_sigterm(const Ending& e) { return e.exited && WIFSIGNALED(e.status) && WTERMSIG(e.status) == SIGTERM; }

// Directory iteration has no specified order, hence the sort.
std::vector<std::string> dump_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file that cannot be opened gives an empty string, which the JSON parser then rejects.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The documents printed on standard error, in order.
std::vector<std::string> stderr_documents(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string prefix = "LORVIK_WORKER_SIGTERM_DUMP ";
    // getline has removed the newline, so the rest of the line can be compared byte for byte with
    // the dump file.
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

TEST(SigtermDump, AFreeLockGivesTheFullDumpAndTheProcessDiesBySigterm) {
  const TempDir scratch(kDumpDir);
  const std::string& dir = scratch.path();
  Ending end = run_child("free", dir);
  EXPECT_TRUE(killed_by_sigterm(end)) << "status " << end.status << "\n" << end.err;
  auto files = dump_files(dir);
  ASSERT_EQ(files.size(), 1u);
  const std::string text = file_text(files[0]);
  // The file holds exactly what standard error showed, after the prefix.
  ASSERT_EQ(stderr_documents(end.err), std::vector<std::string>{text});
  json::object doc = json::parse(text).as_object();
  EXPECT_EQ(doc.at("state_lock_acquired"), true);
  // 50'000'000 ns is the 50 ms lock timeout that the held-lock test expects, so a free lock must
  // be taken before it runs out.
  EXPECT_LT(doc.at("state_lock_wait_ns").as_int64(), 50'000'000);
  EXPECT_EQ(doc.at("worker"), "tcp://127.0.0.1:40001");
  EXPECT_EQ(doc.at("dump_path").as_string(), files[0]);
  for (const char* section : {"memory", "state", "task_state_counts", "active_io", "spill", "transfer", "samples",
                              "task_state_samples", "top_in_memory", "top_spilled"}) {
    EXPECT_TRUE(doc.contains(section)) << section;
  }
  EXPECT_EQ(doc.at("top_in_memory").as_array().size(), 20u);
  EXPECT_EQ(doc.at("memory").at("limit_bytes").as_int64(), 1'000'000);
  EXPECT_GT(doc.at("memory").at("fresh_rss_bytes").as_int64(), 0);
  // The file is this user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(SigtermDump, AHeldLockGivesTheReducedDumpAfterFiftyMilliseconds) {
  const TempDir scratch(kDumpDir);
  const std::string& dir = scratch.path();
  Ending end = run_child("held", dir);
  EXPECT_TRUE(killed_by_sigterm(end)) << end.err;
  auto files = dump_files(dir);
  ASSERT_EQ(files.size(), 1u);
  json::object doc = json::parse(file_text(files[0])).as_object();
  EXPECT_EQ(doc.at("state_lock_acquired"), false);
  // The wait is in nanoseconds and the timeout below in milliseconds; both stand for 50 ms.
  EXPECT_GE(doc.at("state_lock_wait_ns").as_int64(), 50'000'000);
  EXPECT_EQ(doc.at("state_lock_timeout_ms").as_int64(), 50);
  EXPECT_EQ(doc.at("worker"), "tcp://127.0.0.1:40001");
  for (const char* absent : {"state", "task_state_counts", "active_io", "spill", "top_in_memory", "samples"}) {
    EXPECT_FALSE(doc.contains(absent)) << absent;
  }
}

TEST(SigtermDump, EveryWorkerOfTheProcessWritesItsOwnDump) {
  const TempDir scratch(kDumpDir);
  const std::string& dir = scratch.path();
  Ending end = run_child("two", dir);
  EXPECT_TRUE(killed_by_sigterm(end)) << end.err;
  auto files = dump_files(dir);
  ASSERT_EQ(files.size(), 2u) << end.err;
  std::vector<std::string> workers;
  for (const auto& f : files) workers.emplace_back(json::parse(file_text(f)).at("worker").as_string());
  // The files come sorted by path, which need not follow the worker addresses.
  std::sort(workers.begin(), workers.end());
  EXPECT_EQ(workers, (std::vector<std::string>{"tcp://127.0.0.1:40001", "tcp://127.0.0.1:40002"}));
  EXPECT_EQ(stderr_documents(end.err).size(), 2u);
}

TEST(SigtermDump, TheNextWorkerTakesTheDumpBackEscaped) {
  const TempDir scratch(kDumpDir);
  const std::string& dir = scratch.path();
  Ending end = run_child("free", dir);
  ASSERT_TRUE(killed_by_sigterm(end)) << end.err;
  // Wall-clock time, since the steady clock behind `Clock` has an arbitrary epoch. It is read
  // after the child has died, so the dump lies in the past.
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto text = take_prior_death(dir, "tcp://127.0.0.1:40001", now);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(json::parse(*text).at("worker"), "tcp://127.0.0.1:40001");
  EXPECT_TRUE(dump_files(dir).empty());  // taken and deleted
}

TEST(SigtermDump, ASigtermSeenByALeavingSubscriberIsRaisedAgain) {
  const TempDir scratch(kDumpDir);
  Ending end = run_child("leave", scratch.path());
  EXPECT_TRUE(killed_by_sigterm(end)) << "status " << end.status;
}

TEST(SigtermDump, ReraisingEndsTheProcessEvenWithTheSignalBlocked) {
  const TempDir scratch(kDumpDir);
  // With `signal` false, run_child neither waits for "listening" nor sends anything before the
  // time limit, so the SIGTERM must come from the child itself.
  Ending end = run_child("blocked", scratch.path(), /*signal=*/false);
  EXPECT_TRUE(killed_by_sigterm(end)) << "status " << end.status;
}

// Does nothing; its address is the marker by which the test below recognises the restored action.
void custom_handler(int) {}

TEST(SigtermSubscription, TheLastToLeavePutsThePreviousActionBack) {
  struct sigaction mine {}, saved{}, now{};
  mine.sa_handler = custom_handler;
  sigemptyset(&mine.sa_mask);
  // `saved` keeps the test runner's own action, which the last line of the test puts back for the
  // tests that follow.
  ASSERT_EQ(::sigaction(SIGTERM, &mine, &saved), 0);
  {
    auto first = SigtermSubscription::subscribe();
    ASSERT_TRUE(first.ok());
    auto second = SigtermSubscription::subscribe();
    ASSERT_TRUE(second.ok());
    // The count is process-wide, so the exact numbers hold only while nothing else in this process
    // is subscribed.
    EXPECT_EQ(sigterm_subscribers(), 2);
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_NE(now.sa_handler, custom_handler);
    { SigtermSubscription gone = std::move(*first); }
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_NE(now.sa_handler, custom_handler);  // one still listening
  }
  // Both objects of the block are destroyed by now, including the moved-from `first`. A count of 0
  // shows that `first` did not give up its subscription a second time.
  EXPECT_EQ(sigterm_subscribers(), 0);
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, custom_handler);
  ::sigaction(SIGTERM, &saved, nullptr);
}

}  // namespace
}  // namespace lorvik::worker
