// The worker's spill directory and its lock.
//
// Layout, below the spill base (the configured one, else the temporary
// directory):
//
//   lorvik-<uid>/                 this user's own directory (0700), shared by
//                                 all of the user's workers on this base
//   lorvik-<uid>/spill-<id>/      one worker's spill files (0700; files 0600)
//   lorvik-<uid>/spill-<id>.lock  that worker's lock file (0600), held with
//                                 an exclusive flock while the worker lives
//
// <id> is the worker's address with ":" replaced by "-" and "/" by "_".
//
// The per-user directory is created 0700 and must belong to the current
// user; nothing in it is reached through a symlink. The lock is a flock on
// an open file description: it belongs to the open file, not the process,
// so two workers of one process exclude each other, and it is held until
// the directory is removed. A directory whose lock file nobody holds belongs
// to a dead worker; each set-up removes such orphans, but only what the
// current user owns, never following a symlink.
//
// All of this is blocking file-system work, done on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace lorvik::worker {

// The directory-name form of a worker address: "127.0.0.1:40123" gives
// "127.0.0.1-40123", "inproc://3" gives "inproc-__3".
std::string spill_directory_id(std::string_view address);

// "lorvik-<uid>" inside `base`, or inside the temporary directory when
// `base` is absent.
std::string shared_spill_root(const std::optional<std::string>& base);

// A spill directory this worker holds the lock of.
class SpillDirectory {
 public:
  SpillDirectory(SpillDirectory&& other) noexcept;
  SpillDirectory& operator=(SpillDirectory&& other) noexcept;
  SpillDirectory(const SpillDirectory&) = delete;
  SpillDirectory& operator=(const SpillDirectory&) = delete;
  // Releases the lock and leaves the directory on disk, for the orphan
  // clean-up of a later start (the run did not end in order).
  ~SpillDirectory();

  // The spill directory's path; spill files go directly inside it.
  const std::string& path() const { return path_; }
  // The lock file's path: path() + ".lock".
  std::string lock_path() const { return path_ + ".lock"; }

  // Removes the directory with its files, then the lock file, and only then
  // releases the lock, so no other worker can take it over half-removed.
  // Failures are logged (target "lorvik_worker::loops"); the object is then
  // empty.
  void remove();

 private:
  friend std::optional<SpillDirectory> create_spill_directory(const std::optional<std::string>&,
                                                              std::string_view, uint64_t);
  SpillDirectory(int root_fd, int lock_fd, std::string root, std::string name);
  void close_fds();

  int root_fd_ = -1;  // the per-user directory, opened once and checked
  int lock_fd_ = -1;  // the held lock file
  std::string root_;
  std::string name_;  // "spill-<id>"
  std::string path_;  // root_ + "/" + name_
};

// Sets up the spill directory of the worker at `address`: creates the
// per-user directory, removes orphans there, takes this worker's lock and
// creates its directory. Every failure is logged at warn (target
// "lifecycle") and gives nothing; a live worker holding the same address's
// lock is refused with "Failed to acquire lock on <path>: <error>. Another
// worker may be using this address." `memory_limit` only appears in the
// debug line of a success.
std::optional<SpillDirectory> create_spill_directory(const std::optional<std::string>& base,
                                                     std::string_view address, uint64_t memory_limit);

// Removes, in the per-user directory `root`, every "spill-*.lock" file that
// no one holds locked, together with the directory of the same name without
// ".lock". Skips, and leaves alone, anything not owned by the current user,
// symlinks and locks that are held. Logs under "lorvik_worker::setup".
void cleanup_orphaned_spill_dirs(const std::string& root);

// Opens `path` as a directory for this user alone: creates it 0700 when
// missing (its parents with the usual modes) and checks that it is a real
// directory, not reached through a symlink, owned by the current user. With
// `tighten`, group and other permissions found on it are taken away. Returns
// the open descriptor (the caller closes it).
Result<int> open_user_directory(const std::string& path, bool tighten);

// Removes `path` (a directory) and everything in it without following
// symlinks (a symlink inside is removed as a link); entries not owned by the
// current user are left in place and make the removal fail.
Status remove_directory_tree(const std::string& path);

}  // namespace lorvik::worker
