/*
 * Manages the spill directories that workers of one user keep under a shared root, each paired
 * with a lock file beside it. An flock on that file marks the directory as in use, and the kernel
 * drops it when the process ends, so a lock that can be taken means an orphan.
 * create_spill_directory opens the root, clears orphans, takes the lock and only then makes the
 * directory. The resulting SpillDirectory holds the root and lock descriptors until remove() or
 * its destructor. Work below the root goes through descriptors and single names, with paths kept
 * for messages.
 */
#include "worker/spill/spill_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/logs/log.h"
#include "core/util/debug_text.h"
#include "core/util/text.h"
#include "core/util/utf8.h"
#include "worker/spill/settings.h"
#include "worker/spill/spill_internal.h"

namespace lorvik::worker {

namespace {

constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kSpillPrefix = "spill-";
// Spill directories are flat; anything nested deeper was not made by a worker.
constexpr int kMaxTreeDepth = 16;
// A lock file replaced between our open and our lock (an orphan clean-up of
// another worker removed it) is opened anew this many times.
constexpr int kLockAttempts = 8;

Error os_error(int err) { return Error(fs::os_error_text(err)); }

Error not_owned(std::string_view path) {
  return Error(str_cat(debug_str(path), " is not owned by the current user (uid ", geteuid(), ")"));
}

// Inode numbers repeat across file systems, so the device has to match too.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` inside `dir_fd` is still the very file open as `fd`.
bool still_named(int dir_fd, const std::string& name, int fd) {
  struct stat by_fd {
  }, by_name{};
  if (::fstat(fd, &by_fd) != 0) return false;
  // A name that is gone, or now a symlink, counts as no longer naming the open file.
  if (::fstatat(dir_fd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return same_file(by_fd, by_name);
}

// Deletes the directory `name` under parent_fd depth first, entering and removing only what the
// current user owns. `path` serves error texts alone; each access is relative to an open
// descriptor, so renaming a parent meanwhile cannot redirect it.
Status remove_tree_at(int parent_fd, const std::string& name, const std::string& path, int depth) {
  // O_NOFOLLOW with O_DIRECTORY makes a symlink fail here instead of being entered.
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  if (st.st_uid != geteuid()) {
    ::close(fd);
    return not_owned(path);
  }
  // On success the stream owns fd: it stays usable for the calls below until closedir() closes it,
  // so no separate close follows.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  // Names are collected before anything is deleted, because readdir() gives no firm promise about
  // entries removed during the scan.
  std::vector<std::string> entries;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view entry = e->d_name;
    if (entry != "." && entry != "..") entries.emplace_back(entry);
  }
  // Only the first error is kept, and the loop carries on past it so that as much as possible is
  // removed.
  Status first;
  auto note = [&first](Status s) {
    if (first.ok() && !s.ok()) first = std::move(s);
  };
  for (const std::string& entry : entries) {
    const std::string entry_path = str_cat(path, "/", entry);
    struct stat est {};
    if (::fstatat(fd, entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished in the meantime is already what the removal wants, so ENOENT is no
      // error.
      if (errno != ENOENT) note(os_error(errno));
      continue;
    }
    if (est.st_uid != geteuid()) {
      note(not_owned(entry_path));
      continue;
    }
    if (S_ISDIR(est.st_mode)) {
      // The top directory has depth 0, so directories are entered down to depth 16 and refused at
      // 17. This bounds the recursion and the descriptors held, one per level.
      if (depth >= kMaxTreeDepth) {
        note(Error(str_cat(debug_str(entry_path), " is nested too deeply")));
      } else {
        note(remove_tree_at(fd, entry, entry_path, depth + 1));
      }
    } else if (::unlinkat(fd, entry.c_str(), 0) != 0 && errno != ENOENT) {
      // A symlink is removed as a link; its target is never touched.
      note(os_error(errno));
    }
  }
  ::closedir(dir);
  // With entries left over, removing the directory would fail as not empty and hide the real
  // cause.
  if (!first.ok()) return first;
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return os_error(errno);
  return {};
}

}  // namespace

// Returns an open descriptor that the caller must close. Missing parents are created with default
// permissions, the root itself with 0700.
Result<int> open_user_directory(const std::string& root, bool tighten) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(root).parent_path(), ec);
  if (ec) return Error(str_cat(ec.message(), " (os error ", ec.value(), ")"));
  // EEXIST also covers a file or symlink of that name; the flags of the open below turn those
  // away.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  // Checked on the open descriptor, so the answer holds for the very directory that later calls
  // work in.
  if (::fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
    ::close(fd);
    return not_owned(root);
  }
  // Ours, but opened up to others by hand: only this user may use it.
  if (tighten && (st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  return fd;
}

namespace {

// Starts from the lock files, so a spill directory without one is left alone. Trouble with one
// candidate skips it and never stops the scan.
void cleanup_orphans_at(int root_fd, const std::string& root) {
  // Opens the root anew because closedir() closes the descriptor it was given, while root_fd still
  // belongs to the caller.
  int list_fd = ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.size() > kLockSuffix.size() && name.starts_with(kSpillPrefix) && name.ends_with(kLockSuffix) &&
        utf8::is_valid(name)) {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);

  for (const std::string& name : names) {
    // O_NONBLOCK keeps the open from hanging on a FIFO of that name; the S_ISREG test then
    // discards it.
    fs::UniqueFd lock(::openat(root_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!lock.valid()) continue;
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    // Held: its worker is alive.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Another worker may have removed this file after our open and a new one may have made its own
    // under the same name. Our lock would then be on the old file and say nothing about the
    // directory.
    if (!still_named(root_fd, name, lock.get())) continue;
    const std::string dir_name = name.substr(0, name.size() - kLockSuffix.size());
    const std::string dir_path = str_cat(root, "/", dir_name);
    struct stat dst {};
    // The directory can be missing, for example when a worker ended between taking its lock and
    // creating it; the lock file is still removed.
    if (::fstatat(root_fd, dir_name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0) {
      Status removed = remove_tree_at(root_fd, dir_name, dir_path, 0);
      if (removed.ok()) {
        LORVIK_LOG(LogLevel::Info, "lorvik_worker::setup", "Cleaned up orphaned spill directory ",
                   debug_str(dir_path));
      } else {
        LORVIK_LOG(LogLevel::Warn, "lorvik_worker::setup", "Failed to remove orphaned spill directory ",
                   debug_str(dir_path), ": ", removed.error().message);
      }
    }
    // Removed while still locked, so no other worker can take the lock of a
    // half-removed directory.
    if (::unlinkat(root_fd, name.c_str(), 0) != 0) {
      LORVIK_LOG(LogLevel::Warn, "lorvik_worker::setup", "Failed to remove orphaned lock file ",
                 debug_str(str_cat(root, "/", name)), ": ", fs::os_error_text(errno));
    }
  }
}

// Takes this worker's lock: creates (0600) or opens the lock file, locks it
// without waiting, and checks that the name still refers to the file locked.
Result<int> take_lock(int root_fd, const std::string& name, const std::string& lock_path) {
  // Only a replaced lock file leads to another attempt; any other failure returns at once.
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    fs::UniqueFd fd(
        ::openat(root_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      return Error(
          str_cat("Failed to create lock file ", debug_str(lock_path), ": ", fs::os_error_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      return Error(
          str_cat("Failed to create lock file ", debug_str(lock_path), ": ", not_owned(lock_path).message));
    }
    // LOCK_NB makes a second worker at the same address fail right away instead of waiting for the
    // first to end.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      return Error(str_cat("Failed to acquire lock on ", debug_str(lock_path), ": ", fs::os_error_text(errno),
                           ". Another worker may be using this address."));
    }
    // release() hands the locked descriptor to the caller. On a mismatch fd closes at the end of
    // the pass, which drops the useless lock before the next try.
    if (still_named(root_fd, name, fd.get())) return fd.release();
  }
  return Error(str_cat("Failed to acquire lock on ", debug_str(lock_path),
                       ": the lock file kept being replaced. Another worker may be using this address."));
}

}  // namespace

std::string spill_directory_id(std::string_view address) {
  std::string id(address);
  for (char& c : id) {
    if (c == ':') c = '-';
  }
  for (char& c : id) {
    if (c == '/') c = '_';
  }
  return id;
}

std::string shared_spill_root(const std::optional<std::string>& base) {
  // The uid in the name gives each user sharing a temporary directory a root of their own.
  return str_cat(base ? *base : temp_directory(), "/lorvik-", geteuid());
}

// Takes ownership of both descriptors. path_ reads the members root_ and name_, since the
// parameters are already moved from, so it must be declared after them.
SpillDirectory::SpillDirectory(int root_fd, int lock_fd, std::string root, std::string name)
    : root_fd_(root_fd),
      lock_fd_(lock_fd),
      root_(std::move(root)),
      name_(std::move(name)),
      path_(str_cat(root_, "/", name_)) {}

// The source is left with -1 in both descriptors, which turns its destructor and remove() into
// no-ops.
SpillDirectory::SpillDirectory(SpillDirectory&& other) noexcept
    : root_fd_(std::exchange(other.root_fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      root_(std::move(other.root_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)) {}

SpillDirectory& SpillDirectory::operator=(SpillDirectory&& other) noexcept {
  if (this != &other) {
    close_fds();
    root_fd_ = std::exchange(other.root_fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    root_ = std::move(other.root_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
  }
  return *this;
}

// Gives up the lock but leaves the directory and lock file on disk, where a later orphan clean-up
// can find them. Deleting them takes an explicit remove().
SpillDirectory::~SpillDirectory() { close_fds(); }

// Closing the lock descriptor is what releases the flock. Setting both to -1 makes repeated calls
// harmless.
void SpillDirectory::close_fds() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (root_fd_ >= 0) ::close(root_fd_);
  lock_fd_ = -1;
  root_fd_ = -1;
}

void SpillDirectory::remove() {
  // Already removed or moved from: nothing is left to do.
  if (root_fd_ < 0) return;
  Status removed = remove_tree_at(root_fd_, name_, path_, 0);
  if (removed.ok()) {
    LORVIK_LOG(LogLevel::Debug, "lorvik_worker::loops", "Cleaned up spill directory ", debug_str(path_));
  } else {
    LORVIK_LOG(LogLevel::Warn, "lorvik_worker::loops", "Failed to remove spill directory ", debug_str(path_),
               ": ", removed.error().message);
  }
  const std::string lock_name = str_cat(name_, kLockSuffix);
  if (::unlinkat(root_fd_, lock_name.c_str(), 0) != 0 && errno != ENOENT) {
    LORVIK_LOG(LogLevel::Warn, "lorvik_worker::loops", "Failed to remove lock file ", debug_str(lock_path()),
               ": ", fs::os_error_text(errno));
  }
  // The lock goes last. A worker that opened the old lock file before the unlink cannot lock it
  // until now, and then finds in still_named() that the name has moved on and starts over with a
  // new file.
  close_fds();
}

// Every failure is logged as a warning and gives nullopt, with the descriptors opened so far
// closed by their guards.
std::optional<SpillDirectory> create_spill_directory(const std::optional<std::string>& base,
                                                     std::string_view address, uint64_t memory_limit) {
  const std::string root = shared_spill_root(base);
  Result<int> opened = open_user_directory(root, true);
  if (!opened.ok()) {
    LORVIK_LOG(LogLevel::Warn, "lifecycle", "Failed to create lorvik temp directory ", debug_str(root), ": ",
               opened.error().message);
    return std::nullopt;
  }
  fs::UniqueFd root_fd(*opened);
  // Runs before this worker takes its own lock, so leftovers of an earlier worker at the same
  // address are cleared too, not skipped as held.
  cleanup_orphans_at(root_fd.get(), root);

  const std::string name = str_cat(kSpillPrefix, spill_directory_id(address));
  const std::string path = str_cat(root, "/", name);
  Result<int> locked = take_lock(root_fd.get(), str_cat(name, kLockSuffix), str_cat(path, kLockSuffix));
  if (!locked.ok()) {
    LORVIK_LOG(LogLevel::Warn, "lifecycle", locked.error().message);
    return std::nullopt;
  }
  fs::UniqueFd lock_fd(*locked);

  // Only after the lock is held, so an orphan clean-up cannot take the new directory for an
  // abandoned one.
  if (::mkdirat(root_fd.get(), name.c_str(), 0700) != 0) {
    const int err = errno;
    struct stat st {};
    // Left by an earlier worker of this address: usable when it is a real
    // directory of ours (the lock now held says no one else uses it).
    const bool reusable = err == EEXIST &&
                          ::fstatat(root_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    if (!reusable) {
      std::string text = err == EEXIST ? not_owned(path).message : fs::os_error_text(err);
      LORVIK_LOG(LogLevel::Warn, "lifecycle", "Failed to create spill directory ", debug_str(path), ": ",
                 text);
      return std::nullopt;
    }
  }
  // memory_limit is used for this message alone.
  LORVIK_LOG(LogLevel::Debug, "lifecycle", "Worker ", address, " using spill directory ", debug_str(path),
             " with memory limit ", memory_limit, " bytes");
  // Both guards let go here, and the SpillDirectory becomes the one owner of the descriptors.
  return SpillDirectory(root_fd.release(), lock_fd.release(), root, name);
}

// Unlike open_user_directory, this creates nothing and changes no permissions; a root that is
// missing, a symlink or owned by someone else is silently left alone.
void cleanup_orphaned_spill_dirs(const std::string& root) {
  fs::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != geteuid()) return;
  cleanup_orphans_at(fd.get(), root);
}

// Splits the path into a parent to open and a last component to remove: "/a/b" opens "/a" and
// removes "b", and a bare "b" is looked up in the current directory. A trailing slash leaves the
// last component empty, which gives an error.
Status remove_directory_tree(const std::string& path) {
  const std::filesystem::path p(path);
  std::string parent = p.parent_path().string();
  if (parent.empty()) parent = ".";
  // The parent may be reached through a symlink; only the last component must be a real directory.
  fs::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) return os_error(errno);
  return remove_tree_at(parent_fd.get(), p.filename().string(), path, 0);
}

}  // namespace lorvik::worker
