// Helpers shared inside spill storage: operating-system error texts, an owned
// file descriptor, monotonic time and the spans the stages record.
#pragma once

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/types/shared.h"
#include "core/util/result.h"
#include "worker/spill/spill_file.h"

namespace lorvik::worker::fs {

// The system's error text, as the rest of the system shows it:
// "<strerror> (os error N)".
std::string os_error_text(int err);

// An owned file descriptor; closing it releases any flock held through it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Monotonic nanoseconds, and a difference that is 0 when the clock went back.
inline uint64_t mono_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
inline uint64_t elapsed_ns(uint64_t from, uint64_t to) { return to > from ? to - from : 0; }

}  // namespace lorvik::worker::fs

namespace lorvik::worker {

// a - b, or 0 when b is larger (span starts are clamped at 0).
inline uint64_t clamped_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Why a blocking job that returns Result<T> failed: the pool's description
// (after "spawn_blocking failed: ") or the job's own error; none on success.
template <class T>
std::optional<std::string> job_failure(const boost::system::error_code& ec,
                                       const Result<Result<T>>& outcome) {
  if (ec) return blocking_failure_text(Error(ec.message()));
  if (!outcome.ok()) return blocking_failure_text(outcome.error());
  if (!outcome->ok()) return outcome->error().message;
  return std::nullopt;
}

// Records a span of spill work on `key`: a fresh span id, trace and parent 0.
void record_key_span(const char* name, uint64_t start_ns, uint64_t end_ns, std::optional<uint64_t> count,
                     const Key& key, std::vector<std::pair<std::string, std::string>> metadata);

}  // namespace lorvik::worker
