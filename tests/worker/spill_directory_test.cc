// The spill directory: layout and modes, the lock that keeps a second owner
// out, and the clean-up of directories whose owner died, which never follows
// a symlink and never removes what the user does not own.
#include "worker/spill/spill_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/util/env.h"
#include "spill_fixture.h"

namespace lorvik::worker {
namespace {

using testing::file_mode;
using testing::LogRecorder;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

constexpr uint64_t kLimit = 4'000'000'000;

class SpillDirectoryTest : public ::testing::Test {
 protected:
  std::string root() const { return shared_spill_root(base.path()); }
  std::optional<SpillDirectory> create(std::string_view address) {
    return create_spill_directory(base.path(), address, kLimit);
  }

  ScratchDir base;
};

// A child process that takes the spill directory of `address` and reports
// back through a pipe, then waits to be told to exit (or to be killed).
class ChildWorker {
 public:
  explicit ChildWorker(const std::string& base, const std::string& address) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto dir = create_spill_directory(base, address, kLimit);
      char ok = dir ? '1' : '0';
      if (dir) write_file(dir->path() + "/k_1.spill", "spilled bytes");
      (void)!::write(ready[1], &ok, 1);
      char ignored;
      (void)!::read(release[0], &ignored, 1);
      // Ends without any clean-up, as a killed worker would.
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char ok = '0';
    if (::read(ready[0], &ok, 1) != 1) ok = '0';
    ::close(ready[0]);
    started_ = ok == '1';
  }
  ~ChildWorker() { kill(); }

  bool started() const { return started_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(release_fd_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool started_ = false;
};

TEST_F(SpillDirectoryTest, LayoutNamesAndModes) {
  auto dir = create("inproc://3");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(root(), str_cat(base.path(), "/lorvik-", geteuid()));
  EXPECT_EQ(dir->path(), root() + "/spill-inproc-__3");
  EXPECT_EQ(dir->lock_path(), root() + "/spill-inproc-__3.lock");
  EXPECT_EQ(file_mode(root()), 0700u);
  EXPECT_EQ(file_mode(dir->path()), 0700u);
  EXPECT_EQ(file_mode(dir->lock_path()), 0600u);
  EXPECT_EQ(spill_directory_id("127.0.0.1:40123"), "127.0.0.1-40123");
  EXPECT_EQ(spill_directory_id("tls://[::1]:7/x"), "tls-__[--1]-7_x");

  write_file(dir->path() + "/a_1.spill", "x");
  const std::string path = dir->path();
  dir->remove();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".lock"));
  // The address is free again.
  EXPECT_TRUE(create("inproc://3").has_value());
}

TEST_F(SpillDirectoryTest, WithoutABaseTheTemporaryDirectoryIsUsed) {
  ScratchDir tmp;
  std::optional<SpillDirectory> dir;
  {
    testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
    EXPECT_EQ(shared_spill_root(std::nullopt), str_cat(tmp.path(), "/lorvik-", geteuid()));
    dir = create_spill_directory(std::nullopt, "w:1", kLimit);
  }
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->path(), str_cat(tmp.path(), "/lorvik-", geteuid(), "/spill-w-1"));
}

// Two workers of one process on one address: the lock belongs to the open
// file, so the second is refused even though the process already holds it.
TEST_F(SpillDirectoryTest, SecondOwnerOfAnAddressIsRefused) {
  auto first = create("127.0.0.1:40123");
  ASSERT_TRUE(first.has_value());
  write_file(first->path() + "/a_1.spill", "x");
  LogRecorder logs;
  EXPECT_FALSE(create("127.0.0.1:40123").has_value());
  const std::string expected_start =
      str_cat("lifecycle:Failed to acquire lock on \"", first->lock_path(), "\": ");
  ASSERT_EQ(logs.lines().size(), 1u) << logs.dump();
  const std::string line = logs.texts()[0];
  EXPECT_EQ(line.rfind(expected_start, 0), 0u) << line;
  EXPECT_TRUE(line.ends_with(". Another worker may be using this address.")) << line;
  EXPECT_TRUE(fs::exists(first->path() + "/a_1.spill"));
  EXPECT_TRUE(fs::exists(first->lock_path()));
}

// The orphan clean-up on a worker process that held its lock and was killed.
TEST_F(SpillDirectoryTest, DeadChildsDirectoryIsCleanedUpLiveOnesAreNot) {
  ChildWorker dead(base.path(), "10.0.0.1:1");
  ChildWorker alive(base.path(), "10.0.0.2:2");
  ASSERT_TRUE(dead.started());
  ASSERT_TRUE(alive.started());
  const std::string dead_dir = root() + "/spill-10.0.0.1-1";
  const std::string alive_dir = root() + "/spill-10.0.0.2-2";
  ASSERT_TRUE(fs::exists(dead_dir + "/k_1.spill"));
  dead.kill();

  LogRecorder logs;
  auto mine = create("10.0.0.3:3");
  ASSERT_TRUE(mine.has_value());
  EXPECT_FALSE(fs::exists(dead_dir));
  EXPECT_FALSE(fs::exists(dead_dir + ".lock"));
  EXPECT_TRUE(
      logs.contains(str_cat("lorvik_worker::setup:Cleaned up orphaned spill directory \"", dead_dir, "\"")))
      << logs.dump();
  // A lock another process holds is left alone, and so is its directory.
  EXPECT_TRUE(fs::exists(alive_dir + "/k_1.spill"));
  EXPECT_TRUE(fs::exists(alive_dir + ".lock"));
  alive.kill();
  cleanup_orphaned_spill_dirs(root());
  EXPECT_FALSE(fs::exists(alive_dir));
  EXPECT_TRUE(fs::exists(mine->path()));
}

TEST_F(SpillDirectoryTest, LockFilesAndDirectoriesOnTheirOwn) {
  auto live = create("w:0");  // makes the root
  ASSERT_TRUE(live.has_value());
  // A lock file without its directory goes quietly; a directory without a
  // lock file is never touched.
  write_file(root() + "/spill-gone.lock", "");
  fs::create_directory(root() + "/spill-nolock");
  write_file(root() + "/spill-nolock/k_1.spill", "x");
  // Not ours by name: left alone.
  write_file(root() + "/other.lock", "");
  LogRecorder logs;
  cleanup_orphaned_spill_dirs(root());
  EXPECT_FALSE(fs::exists(root() + "/spill-gone.lock"));
  EXPECT_TRUE(fs::exists(root() + "/spill-nolock/k_1.spill"));
  EXPECT_TRUE(fs::exists(root() + "/other.lock"));
  EXPECT_FALSE(logs.contains("Cleaned up")) << logs.dump();
}

// Symlinks planted where the clean-up looks are never followed: their
// targets survive.
TEST_F(SpillDirectoryTest, CleanupNeverFollowsSymlinks) {
  auto live = create("w:0");
  ASSERT_TRUE(live.has_value());
  ScratchDir elsewhere;
  const std::string victim_dir = elsewhere.file("victim");
  fs::create_directory(victim_dir);
  write_file(victim_dir + "/precious", "keep me");
  const std::string victim_file = elsewhere.file("precious-file");
  write_file(victim_file, "keep me too");

  // An orphan whose directory is a symlink to someone's directory.
  write_file(root() + "/spill-a.lock", "");
  fs::create_directory_symlink(victim_dir, root() + "/spill-a");
  // An orphan lock file that is a symlink to someone's file.
  fs::create_symlink(victim_file, root() + "/spill-b.lock");
  // An orphan directory holding symlinks to someone's files and directories.
  write_file(root() + "/spill-c.lock", "");
  fs::create_directory(root() + "/spill-c");
  fs::create_symlink(victim_file, root() + "/spill-c/k_1.spill");
  fs::create_directory_symlink(victim_dir, root() + "/spill-c/sub");

  LogRecorder logs;
  cleanup_orphaned_spill_dirs(root());
  EXPECT_EQ(read_file(victim_dir + "/precious"), "keep me");
  EXPECT_EQ(read_file(victim_file), "keep me too");
  EXPECT_TRUE(fs::is_symlink(root() + "/spill-a"));
  EXPECT_TRUE(logs.contains(
      str_cat("lorvik_worker::setup:Failed to remove orphaned spill directory \"", root(), "/spill-a\": ")))
      << logs.dump();
  EXPECT_TRUE(fs::is_symlink(root() + "/spill-b.lock"));
  // The links inside an orphan go as links.
  EXPECT_FALSE(fs::exists(root() + "/spill-c"));
}

// The per-user directory must be the user's own real directory.
TEST_F(SpillDirectoryTest, SharedRootMustBeThisUsersDirectory) {
  ScratchDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), root());
  LogRecorder logs;
  EXPECT_FALSE(create("w:1").has_value());
  EXPECT_TRUE(logs.contains(str_cat("lifecycle:Failed to create lorvik temp directory \"", root(), "\": ")))
      << logs.dump();
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  fs::remove(root());

  // Ours but opened up by hand: tightened back to 0700.
  fs::create_directory(root());
  ::chmod(root().c_str(), 0777);
  EXPECT_TRUE(create("w:1").has_value());
  EXPECT_EQ(file_mode(root()), 0700u);
}

// Only meaningful with the power to give files away (root): what belongs to
// another user is never removed, nor a root another user made.
TEST_F(SpillDirectoryTest, WhatAnotherUserOwnsIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create files owned by another user";
  const uid_t other = 65534;
  auto live = create("w:0");
  ASSERT_TRUE(live.has_value());
  write_file(root() + "/spill-theirs.lock", "");
  fs::create_directory(root() + "/spill-theirs");
  ASSERT_EQ(::chown((root() + "/spill-theirs.lock").c_str(), other, other), 0);
  write_file(root() + "/spill-mixed.lock", "");
  fs::create_directory(root() + "/spill-mixed");
  write_file(root() + "/spill-mixed/theirs", "x");
  write_file(root() + "/spill-mixed/mine", "x");
  ASSERT_EQ(::chown((root() + "/spill-mixed/theirs").c_str(), other, other), 0);
  cleanup_orphaned_spill_dirs(root());
  EXPECT_TRUE(fs::exists(root() + "/spill-theirs.lock"));
  EXPECT_TRUE(fs::exists(root() + "/spill-theirs"));
  EXPECT_TRUE(fs::exists(root() + "/spill-mixed/theirs"));
  EXPECT_FALSE(fs::exists(root() + "/spill-mixed/mine"));

  ScratchDir other_base;
  const std::string other_root = shared_spill_root(other_base.path());
  fs::create_directory(other_root);
  ::chmod(other_root.c_str(), 0700);
  ASSERT_EQ(::chown(other_root.c_str(), other, other), 0);
  LogRecorder logs;
  EXPECT_FALSE(create_spill_directory(other_base.path(), "w:1", kLimit).has_value());
  EXPECT_TRUE(logs.contains("is not owned by the current user")) << logs.dump();
}

}  // namespace
}  // namespace lorvik::worker
