/*
 * Writes a spilled value to its file and reads it back. A write lays the length words, header and
 * frames out as one list of memory pieces and writes that list under the disk mutex. A read takes
 * the whole file into memory, has parse_spill_file locate its parts and, where the value is
 * wanted, decompresses the frames into owned buffers or opens them in place behind a shared owner.
 * The coroutines at the end run the blocking functions as pool jobs. Errors carry a SpillIoErrc
 * code, and spill_file_lost judges by that code alone whether the value is gone.
 */
#include "worker/spill/spill_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <new>
#include <optional>

#include "comm/compression.h"
#include "core/tracing/clock.h"
#include "core/tracing/span.h"
#include "core/util/debug_text.h"
#include "core/util/text.h"
#include "runtime/blocking_pool.h"
#include "worker/spill/settings.h"
#include "worker/spill/spill_internal.h"

namespace lorvik::worker {

namespace fs {

// On Linux an `err` of 2 gives "No such file or directory (os error 2)".
std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  return str_cat(text, " (os error ", err, ")");
}

// Leaves -1 behind, so an explicit reset followed by the destructor closes the descriptor once and
// cannot hit a number the system has since handed out again.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace fs

namespace {

// Makes an awaited operation return its error code as the first tuple element instead of throwing
// it.
constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The most one read() may ask for (the platforms' common limit).
constexpr size_t kMaxReadChunk = 2147483647;

Error os_error(int err) { return Error(SpillIoErrc::kOs, fs::os_error_text(err)); }

// Builds the number from its highest byte down, so neither the host's byte order nor the alignment
// of `p` matters. The bytes 2C 01 followed by six zeros give 0x012C, which is 300.
uint64_t get_u64_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The result is meant to be written from memory, not calculated with: its bytes lie in file order,
// whatever the host's own order is.
uint64_t to_le(uint64_t v) {
  uint64_t out;
  uint8_t* p = reinterpret_cast<uint8_t*>(&out);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

Error invalid_file(std::string_view path, std::string_view detail) {
  return Error(SpillIoErrc::kInvalidData, str_cat("invalid spill file ", debug_str(path), ": ", detail));
}

// Writes every byte of `iov` (modified as it goes); retries interrupted and
// partial writes.
Status write_all(int fd, std::vector<iovec>& iov) {
  // Index of the first piece not yet fully written; the pieces before it are done.
  size_t next = 0;
  while (next < iov.size()) {
    // writev refuses a call with more than IOV_MAX pieces, so a value of many frames goes out in
    // several calls.
    const int count = static_cast<int>(std::min<size_t>(iov.size() - next, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // No piece is empty, since the caller leaves those out, so a result of 0 means no progress;
    // trying again could loop forever.
    if (n == 0) return Error(SpillIoErrc::kOs, "failed to write whole buffer");
    auto left = static_cast<size_t>(n);
    // Steps over what was written. With pieces of 8, 100 and 8 bytes and n = 50, the first is
    // done, 42 bytes remain to account for, and the second now starts 42 bytes further on with 58
    // left.
    while (left > 0 && next < iov.size()) {
      if (left >= iov[next].iov_len) {
        left -= iov[next].iov_len;
        ++next;
      } else {
        iov[next].iov_base = static_cast<uint8_t*>(iov[next].iov_base) + left;
        iov[next].iov_len -= left;
        left = 0;
      }
    }
  }
  return {};
}

// `armed` lets ordinary reads skip the mutex. The function sits behind a shared pointer so that a
// read can go on calling it while another thread replaces it.
struct ReadFaultSeam {
  std::atomic<bool> armed{false};
  std::mutex mutex;
  std::shared_ptr<const SpillReadFault> fault;  // guarded by mutex
};

ReadFaultSeam& read_fault_seam() {
  static auto* seam = new ReadFaultSeam();  // read jobs may outlive static destruction
  return *seam;
}

std::optional<Error> injected_read_fault(const std::string& path) {
  ReadFaultSeam& seam = read_fault_seam();
  if (!seam.armed.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_ptr<const SpillReadFault> fault;
  {
    // Only the pointer is copied under the lock; the fault runs outside it, so a slow one does not
    // hold up other reads and one that calls set_spill_read_fault does not deadlock.
    std::lock_guard lock(seam.mutex);
    fault = seam.fault;
  }
  // Null when the fault was cleared between the check of the flag and the lock.
  return fault ? (*fault)(path) : std::nullopt;
}

// Opens `path` read-only (never through a symlink) and reads it whole.
Result<comm::ByteBuffer> read_whole_file(const std::string& path) {
  if (auto fault = injected_read_fault(path)) return std::move(*fault);
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    // Saved at once, because later library calls may overwrite errno.
    const int err = errno;
    // A missing file gets its own code because it means the value is lost, while other failures to
    // open, such as too many open files, do not.
    if (err == ENOENT) return Error(SpillIoErrc::kNotFound, fs::os_error_text(err));
    return os_error(err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  // The size is fixed here: bytes appended later are not read, and a file cut short meanwhile ends
  // in kShortFile below.
  const auto size = static_cast<size_t>(st.st_size);
  comm::ByteBuffer data;
  // Running out of memory says nothing about the file, so it becomes a kOs error, which
  // spill_file_lost does not count as a loss. The buffer can start uninitialized because it is
  // returned only once the loop has filled it.
  try {
    data = comm::ByteBuffer::uninitialized(size);
  } catch (const std::bad_alloc&) {
    return Error(SpillIoErrc::kOs, str_cat("memory allocation of ", size, " bytes failed"));
  }
  size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::read(fd.get(), data.data() + filled, std::min(size - filled, kMaxReadChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return Error(SpillIoErrc::kShortFile, "failed to fill whole buffer");
    filled += static_cast<size_t>(n);
  }
  return data;
}

// Runs `job` (returning Result<T>) on `pool`; a job the pool reports as failed
// or cancelled is a kJobFailed error with the pool's description.
template <class T, class F>
Task<Result<T>> run_job(runtime::BlockingPool& pool, F job) {
  // Failure can show in three places: `ec` and the outer Result speak for the pool and become
  // kJobFailed, while the inner Result is the job's own and is passed on with its code unchanged.
  auto [ec, result] = co_await pool.async_run(std::move(job), use_tuple);
  if (ec) co_return Error(SpillIoErrc::kJobFailed, ec.message());
  if (!result.ok()) co_return Error(SpillIoErrc::kJobFailed, result.error().message);
  co_return std::move(result).value();
}

// Opens each frame of `file` in order and hands what it holds to `take`.
template <class Take>
Status open_each_frame(std::span<const uint8_t> file, const std::vector<FrameRef>& frames, Take take) {
  // The frames must come from parse_spill_file on these same bytes, since subspan checks no
  // bounds. The loop stops at the first bad frame; `take` has then already seen the earlier ones,
  // so the caller has to drop what it collected.
  for (const FrameRef& frame : frames) {
    auto opened = comm::decompress(file.subspan(frame.offset, frame.length));
    if (!opened.ok()) return Error(SpillIoErrc::kInvalidData, opened.error().to_string());
    take(std::move(opened).value());
  }
  return {};
}

// What the buffers of a value opened in place point into.
struct UnspilledBytes final : BufferOwner {
  comm::ByteBuffer file;  // kept only while a raw frame is viewed in place
  // Holds the frames that came back as owned bytes rather than as a view into `file`.
  std::vector<comm::ByteBuffer> decoded;
};

}  // namespace

void record_key_span(const char* name, uint64_t start_ns, uint64_t end_ns, std::optional<uint64_t> count,
                     const Key& key, std::vector<std::pair<std::string, std::string>> metadata) {
  record_timing_span(name, start_ns, end_ns, {key.str()}, count, std::move(metadata));
}

std::mutex& disk_mutex() {
  static std::mutex* m = new std::mutex();  // lives until the process ends
  return *m;
}

std::mutex& codec_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

bool spill_file_lost(const Error& read_error) {
  // Without a default case, a compiler that checks enum switches can point out a new code that has
  // not been sorted into lost or not lost.
  switch (static_cast<SpillIoErrc>(read_error.code)) {
    case SpillIoErrc::kInvalidData:
    case SpillIoErrc::kShortFile:
    case SpillIoErrc::kNotFound:
      return true;
    case SpillIoErrc::kOs:
    case SpillIoErrc::kJobFailed:
      return false;
  }
  // A code of no spill-file operation: not a read's verdict on the file.
  return false;
}

void set_spill_read_fault(SpillReadFault fault) {
  ReadFaultSeam& seam = read_fault_seam();
  std::lock_guard lock(seam.mutex);
  // A read that has already copied the old pointer still runs the old fault after this returns.
  seam.fault = fault ? std::make_shared<const SpillReadFault>(std::move(fault)) : nullptr;
  // Stored after `fault` and with release order, so a reader that sees the flag set also sees what
  // was written before it.
  seam.armed.store(seam.fault != nullptr, std::memory_order_release);
}

std::string blocking_failure_text(const Error& pool_error) {
  return str_cat("spawn_blocking failed: ", pool_error.message);
}

// Walks the file with `at`, which never passes `size`, so `size - at` cannot wrap. Lengths from
// the file are compared with the bytes left before they are added to anything. For a 39-byte file
// with a 5-byte header and one 10-byte frame, the count is at 13, the frame's length at 21 and its
// bytes at 29, giving FrameRef{29, 10}.
Result<SpillFileLayout> parse_spill_file(std::span<const uint8_t> file, std::string_view path) {
  const uint64_t size = file.size();
  if (size < 8)
    return invalid_file(path, str_cat("the file is ", size, " bytes, too short for a header length"));
  SpillFileLayout layout;
  layout.header_length = get_u64_le(file.data());
  // Compared without adding to the field, which may be near 2^64.
  if (layout.header_length > size - 8) {
    return invalid_file(path, str_cat("header length ", layout.header_length, " runs past the end of the ",
                                      size, "-byte file"));
  }
  // `size < 16` is tested first because `size - 16` would wrap below that. A 12-byte file with a
  // header length of 2 passes the check above and is refused here.
  if (size < 16 || layout.header_length > size - 16) {
    return invalid_file(path, str_cat("no frame count after the ", layout.header_length, "-byte header"));
  }
  uint64_t at = 8 + layout.header_length;
  const uint64_t count = get_u64_le(file.data() + at);
  at += 8;
  // Every frame takes at least its 8-byte length field.
  if (count > (size - at) / 8) {
    return invalid_file(
        path, str_cat("frame count ", count, " cannot fit in the ", size - at, " bytes after the header"));
  }
  // The check above bounds `count`, so this reserves at most two bytes for each byte left in the
  // file, a FrameRef being 16 bytes against the 8 of a length field.
  layout.frames.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    // Still needed after the check on `count`, because earlier frames use up room. With 16 bytes
    // left and a count of 2, a first frame of 8 bytes leaves nothing for the second length field.
    if (size - at < 8) {
      return invalid_file(
          path, str_cat("frame ", i + 1, " of ", count, ": its length field runs past the end of the file"));
    }
    const uint64_t length = get_u64_le(file.data() + at);
    at += 8;
    if (length > size - at) {
      return invalid_file(path, str_cat("frame ", i + 1, " of ", count, ": length ", length,
                                        " runs past the end of the file (", size - at, " bytes left)"));
    }
    layout.frames.push_back(FrameRef{at, length});
    at += length;
  }
  return layout;
}

Result<SpillWriteTimes> write_spill_file_blocking(const std::string& path, Bytes header,
                                                  std::vector<SpillFrame> frames) {
  SpillWriteTimes times;
  // The length words, in file order: H, N, then each Li.
  std::vector<uint64_t> words;
  // The pieces below point into this vector, so it must be complete before the first address is
  // taken and must not grow afterwards.
  words.reserve(frames.size() + 2);
  words.push_back(to_le(header.size()));
  words.push_back(to_le(frames.size()));
  for (const auto& frame : frames) words.push_back(to_le(frame.size()));
  std::vector<iovec> iov;
  // At most three pieces for each frame (length, head, tail) and three for the header length,
  // header and frame count: two frames need up to 9.
  iov.reserve(3 * frames.size() + 3);
  auto add = [&iov](const void* p, size_t n) {
    // Leaving out empty pieces is what lets write_all treat a writev result of 0 as a failure. The
    // const_cast is only for the iovec type; writev does not modify the bytes.
    if (n != 0) iov.push_back(iovec{const_cast<void*>(p), n});
  };
  add(&words[0], 8);
  add(header.data(), header.size());
  add(&words[1], 8);
  for (size_t i = 0; i < frames.size(); ++i) {
    // words[0] and words[1] are the header length and the frame count, so frame i has its length
    // at i + 2.
    add(&words[i + 2], 8);
    add(frames[i].head.data(), frames[i].head.size());
    add(frames[i].tail.data(), frames[i].tail.size());
  }

  Status status;
  {
    const uint64_t t0 = fs::mono_ns();
    std::lock_guard lock(disk_mutex());
    const uint64_t t1 = fs::mono_ns();
    times.mutex_wait_ns = fs::elapsed_ns(t0, t1);
    // Declared after the lock and so closed before the mutex is released. O_TRUNC keeps the tail
    // of a longer earlier file from surviving, and the mode counts only when the file is created.
    fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
      status = os_error(errno);
    } else {
      status = write_all(fd.get(), iov);
      if (status.ok()) {
        const uint64_t t2 = fs::mono_ns();
        if (spill_fsync_enabled() && ::fdatasync(fd.get()) != 0) status = os_error(errno);
        const uint64_t t3 = fs::mono_ns();
        times.fsync_ns = fs::elapsed_ns(t2, t3);
        // Opening and writing without the sync: with t1 = 100, t2 = 700 and t3 = 900, the sync
        // took 200 and the write counts as 600.
        times.write_ns = clamped_sub(fs::elapsed_ns(t1, t3), times.fsync_ns);
        // Spilled bytes should not stay in memory as cached pages: pages
        // already clean are dropped now, the rest start their write-back.
        if (status.ok()) (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
      }
    }
  }
  // The frames are freed here, after the disk is free for the next job.
  if (!status.ok()) return std::move(status).error();
  return times;
}

Result<FileOnly> read_file_only_blocking(const std::string& path) {
  FileOnly out;
  // A placeholder, replaced under the lock; declared out here so that the bytes outlast the lock
  // and can be parsed after it.
  Result<comm::ByteBuffer> data = Error();
  uint64_t t1 = 0;
  {
    const uint64_t t0 = fs::mono_ns();
    std::lock_guard lock(disk_mutex());
    t1 = fs::mono_ns();
    out.mutex_wait_ns = fs::elapsed_ns(t0, t1);
    data = read_whole_file(path);
  }
  out.read_ns = fs::elapsed_ns(t1, fs::mono_ns());
  if (!data.ok()) return std::move(data).error();
  out.data = std::move(data).value();
  out.file_length = out.data.size();
  LORVIK_ASSIGN_OR_RETURN(SpillFileLayout layout, parse_spill_file(out.data.span(), path));
  // A copy, so the header stays usable after `data` has been moved away or freed.
  out.header.assign(out.data.data() + 8, out.data.data() + 8 + layout.header_length);
  out.frames = std::move(layout.frames);
  return out;
}

Result<std::vector<Bytes>> decompress_frames(std::span<const uint8_t> file,
                                             const std::vector<FrameRef>& frames) {
  std::vector<Bytes> buffers;
  buffers.reserve(frames.size());
  LORVIK_RETURN_IF_ERROR(open_each_frame(file, frames, [&buffers](comm::Decompressed d) {
    comm::Bytes bytes = d.bytes();
    // Copies even a frame that is only a view, so the result does not depend on `file` staying
    // alive.
    buffers.emplace_back(bytes.begin(), bytes.end());
  }));
  return buffers;
}

Result<std::vector<ZeroCopyBuffer>> open_frames(comm::ByteBuffer file, const std::vector<FrameRef>& frames) {
  // Every buffer shares this one owner, so the decoded bytes and a kept file are freed together,
  // when the last buffer goes.
  auto owner = std::make_shared<UnspilledBytes>();
  std::vector<ZeroCopyBuffer> buffers;
  buffers.reserve(frames.size());
  bool viewed = false;
  LORVIK_RETURN_IF_ERROR(open_each_frame(file.span(), frames, [&](comm::Decompressed d) {
    if (d.is_view()) {
      viewed = true;
      buffers.push_back(ZeroCopyBuffer{owner, d.bytes().data(), d.size()});
    } else {
      // A moved ByteBuffer keeps its bytes where they are.
      owner->decoded.push_back(std::move(d).into_owned());
      const comm::ByteBuffer& b = owner->decoded.back();
      buffers.push_back(ZeroCopyBuffer{owner, b.data(), b.size()});
    }
  }));
  // Only after the loop, which still reads through `file`; the views stay valid because the move
  // leaves the bytes in place. A single raw frame keeps the whole file in memory, while without
  // one the file is freed on return.
  if (viewed) owner->file = std::move(file);
  return buffers;
}

Result<SpillFileValue> read_spill_file_blocking(const std::string& path) {
  SpillFileValue out;
  const uint64_t t0 = fs::mono_ns();
  LORVIK_ASSIGN_OR_RETURN(comm::ByteBuffer data, read_whole_file(path));
  out.read_ns = fs::elapsed_ns(t0, fs::mono_ns());
  out.file_length = data.size();
  LORVIK_ASSIGN_OR_RETURN(SpillFileLayout layout, parse_spill_file(data.span(), path));
  out.value.header.assign(data.data() + 8, data.data() + 8 + layout.header_length);
  Result<std::vector<Bytes>> buffers = Error();
  {
    std::lock_guard lock(codec_mutex());
    // Taken after the lock, so decompress_ns leaves out the wait for other codec work.
    const uint64_t t1 = fs::mono_ns();
    buffers = decompress_frames(data.span(), layout.frames);
    out.decompress_ns = fs::elapsed_ns(t1, fs::mono_ns());
  }
  if (!buffers.ok()) {
    // The decompression error does not name the file, so the path is added here. The code has to
    // stay kInvalidData for spill_file_lost to see a damaged file.
    return Error(SpillIoErrc::kInvalidData,
                 str_cat(buffers.error().message, " (in spill file ", debug_str(path), ")"));
  }
  out.value.buffers = std::move(buffers).value();
  return out;
}

Task<Result<SpillWriteTimes>> write_compressed_spill(runtime::BlockingPool& pool, Key key, std::string path,
                                                     Bytes header, std::vector<SpillFrame> frames,
                                                     uint64_t uncompressed_bytes, uint64_t compressed_bytes) {
  // The job owns the path, header and frames, so the pool thread does not depend on the
  // coroutine's variables while it writes.
  auto job = [path = std::move(path), header = std::move(header), frames = std::move(frames)]() mutable {
    return write_spill_file_blocking(path, std::move(header), std::move(frames));
  };
  auto run = run_job<SpillWriteTimes>(pool, std::move(job));
  Result<SpillWriteTimes> written = co_await std::move(run);
  // Only a failure of the pool gets the prefix; an error of the write itself keeps its own code
  // and text.
  if (!written.ok() && written.error().code == static_cast<int>(SpillIoErrc::kJobFailed)) {
    co_return Error(SpillIoErrc::kJobFailed, blocking_failure_text(written.error()));
  }
  if (written.ok() && tracing_enabled()) {
    // The job measured only durations, so the spans are laid out backwards from now. With end =
    // 1000, a write of 300 and a wait of 50, the write span is 700 to 1000 and the wait span 650
    // to 700.
    const uint64_t end = now_ns();
    const uint64_t write_start = clamped_sub(end, written->write_ns);
    if (written->mutex_wait_ns != 0) {
      record_key_span("worker.spill.mutex_wait", clamped_sub(write_start, written->mutex_wait_ns),
                      write_start, std::nullopt, key, {});
    }
    record_key_span("worker.spill.write", write_start, end, uncompressed_bytes, key,
                    byte_metadata(uncompressed_bytes, compressed_bytes));
  }
  co_return written;
}

Task<Result<FileOnly>> read_file_only(runtime::BlockingPool& pool, std::string path) {
  auto job = [path = std::move(path)] { return read_file_only_blocking(path); };
  co_return co_await run_job<FileOnly>(pool, std::move(job));
}

Task<Result<SpillFileValue>> read_spill_file(runtime::BlockingPool& pool, std::string path) {
  auto job = [path = std::move(path)] { return read_spill_file_blocking(path); };
  co_return co_await run_job<SpillFileValue>(pool, std::move(job));
}

}  // namespace lorvik::worker
