// The spill file: one file per spilled key, and the three operations that
// touch such files. Every integer is an unsigned 64-bit little-endian number:
//
//   offset 0       H            header length
//   8              header[H]    the value's SerializedValue header, as is
//   8 + H          N            frame count
//   16 + H         L1 frame1    length and bytes of frame 1
//   ...            (Li frame_i) for the remaining frames, in buffer order
//
// Each frame is one compression container (comm/compression.h) holding one
// buffer of the value. No magic, version or file checksum: the raw
// containers carry their own CRC-32. Bytes after the last frame are ignored.
//
// Files are read whole; every length in a file is checked against the bytes
// that remain before anything is sized by it, so a short or corrupt file is
// an error naming the file, never a large allocation.
//
// Two process-wide mutexes, shared by every worker of the process, keep the
// work to one job at a time: disk_mutex() serialises spill writes and unspill
// reads, codec_mutex() serialises spill compression and spill decompression.
// No path holds both; codec_mutex() is taken before the interpreter lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comm/byte_buffer.h"
#include "core/messages/serialized_value.h"
#include "core/types/shared.h"
#include "core/util/result.h"

namespace lorvik::runtime {
class BlockingPool;
}

namespace lorvik::worker {

template <class T>
using Task = boost::asio::awaitable<T>;

// Error kinds of the spill-file operations (Error::code).
enum class SpillIoErrc {
  kOs = 1,           // the operating system refused: "<strerror> (os error N)"
  kInvalidData = 2,  // a malformed file, or a frame that does not decompress
  kShortFile = 3,    // the file ended before its length ("failed to fill whole buffer")
  kJobFailed = 4,    // the blocking job failed or was cancelled
  kNotFound = 5,     // the file to read is not there: "<strerror> (os error 2)"
};

// Whether a failed read shows the file itself gone or damaged (a length that
// does not parse, a short file, a frame that fails its checksum or does not
// decompress), so the value it held is lost. Any other failure (too many open
// files, memory, the blocking pool stopping) is the reader's: the same file
// may well read fine later.
bool spill_file_lost(const Error& read_error);

// A seam for tests: reads that fail on purpose. Every read job calls it with
// the file's path before it opens the file; an error it returns is that
// read's error, and an exception it throws fails the job as a throwing job
// does. Empty (the default): reads run as they are. Process-wide; safe to set
// while reads run.
using SpillReadFault = std::function<std::optional<Error>(const std::string& path)>;
void set_spill_read_fault(SpillReadFault fault);

std::mutex& disk_mutex();
std::mutex& codec_mutex();

// Where one frame lies inside a file read whole.
struct FrameRef {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const FrameRef&) const = default;
};

struct SpillFileLayout {
  uint64_t header_length = 0;  // the header is bytes [8, 8 + header_length)
  std::vector<FrameRef> frames;
};

// Checks and locates the parts of a file held whole in `file`. `path` only
// names the file in the error, which has code kInvalidData.
Result<SpillFileLayout> parse_spill_file(std::span<const uint8_t> file, std::string_view path);

// ---- Blocking forms: the jobs, run on a blocking-pool thread ---------------

// One frame to write: `head`, then `tail`. A compressed buffer is all head.
// A buffer stored raw may be its raw container's header as head and the
// buffer's own bytes as tail (never copied), which `keep` holds alive until
// the frame is written and freed.
struct SpillFrame {
  comm::ByteBuffer head;
  std::span<const uint8_t> tail;
  std::shared_ptr<const void> keep;

  SpillFrame() = default;
  SpillFrame(comm::ByteBuffer container) : head(std::move(container)) {}  // NOLINT: a whole container
  SpillFrame(comm::ByteBuffer h, std::span<const uint8_t> t, std::shared_ptr<const void> k)
      : head(std::move(h)), tail(t), keep(std::move(k)) {}
  uint64_t size() const { return head.size() + tail.size(); }
};

struct SpillWriteTimes {
  uint64_t write_ns = 0;
  uint64_t fsync_ns = 0;  // measured even without a sync (then only the setting's lookup)
  uint64_t mutex_wait_ns = 0;
};

// Creates or truncates `path` (0600, never through a symlink; the directory
// must exist) and writes the file under disk_mutex(), syncing its data when
// LORVIK_SPILL_FSYNC is "1". Consumes and frees the header and frames. On
// failure the file may stay absent, empty or partial.
Result<SpillWriteTimes> write_spill_file_blocking(const std::string& path, Bytes header,
                                                  std::vector<SpillFrame> frames);

struct FileOnly {
  comm::ByteBuffer data;  // the whole file
  Bytes header;           // a copy of the header
  std::vector<FrameRef> frames;
  uint64_t read_ns = 0;
  uint64_t file_length = 0;
  uint64_t mutex_wait_ns = 0;
};

// Reads the whole file under disk_mutex() and parses it after the release.
Result<FileOnly> read_file_only_blocking(const std::string& path);

struct SpillFileValue {
  SerializedValue value;  // the header and the decompressed buffers, in file order
  uint64_t read_ns = 0;
  uint64_t decompress_ns = 0;
  uint64_t file_length = 0;
};

// Reads the whole file without disk_mutex() and decompresses its frames under
// codec_mutex(). For serving peers and clients straight from disk.
Result<SpillFileValue> read_spill_file_blocking(const std::string& path);

// Decompresses the frames of a file read whole into owned buffers. A frame
// that fails is an kInvalidData error with the decompression error's text.
Result<std::vector<Bytes>> decompress_frames(std::span<const uint8_t> file,
                                             const std::vector<FrameRef>& frames);

// The same without copies: each buffer is a ZeroCopyBuffer sharing one
// owner, which holds the decoded bytes and, when a frame is stored raw, the
// file itself (that frame is checked and then viewed in place).
Result<std::vector<ZeroCopyBuffer>> open_frames(comm::ByteBuffer file, const std::vector<FrameRef>& frames);

// ---- Asynchronous forms: each runs its blocking form as one job on `pool` --

// Writes the spill file of `key` and, on success, records the spans
// "worker.spill.mutex_wait" (when it waited) and "worker.spill.write".
// `uncompressed_bytes` and `compressed_bytes` only feed the span.
Task<Result<SpillWriteTimes>> write_compressed_spill(runtime::BlockingPool& pool, Key key, std::string path,
                                                     Bytes header, std::vector<SpillFrame> frames,
                                                     uint64_t uncompressed_bytes, uint64_t compressed_bytes);
Task<Result<FileOnly>> read_file_only(runtime::BlockingPool& pool, std::string path);
Task<Result<SpillFileValue>> read_spill_file(runtime::BlockingPool& pool, std::string path);

// "spawn_blocking failed: " and the pool's description of a failed job.
std::string blocking_failure_text(const Error& pool_error);

}  // namespace lorvik::worker
