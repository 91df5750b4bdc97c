// SIGTERM for the death dump: one process-wide handler shared by every
// worker of the process, each of which subscribes for its own wake-up, so
// one SIGTERM reaches them all and each writes its own dump. The process
// ends once every worker woken by the signal has written its dump (or after
// kDumpBarrierNs at most), not when the first one has.
//
// The first subscription replaces the process's SIGTERM action (in a Python
// process, Python's own handler if the program installed one with
// `signal.signal`); the last one to end puts the previous action back. While
// a worker is subscribed, SIGTERM does not end the process by itself: the
// handler only wakes every subscriber, whose dump loop writes its dump and
// then ends the process with reraise_sigterm. A SIGTERM that arrived while
// the last subscriber was leaving without dumping is raised again under the
// previous action, so it is never swallowed.
//
// The handler writes one byte to each subscriber's pipe and touches nothing
// else; subscribing and leaving take a mutex. Thread-safe.
#pragma once

#include <cstdint>

#include "core/util/result.h"

namespace lorvik::worker {

class SigtermSubscription {
 public:
  // Subscribes; fails (with the system's error text) when the handler
  // cannot be installed or no pipe can be made.
  static Result<SigtermSubscription> subscribe();

  SigtermSubscription(SigtermSubscription&& other) noexcept;
  SigtermSubscription& operator=(SigtermSubscription&& other) noexcept;
  SigtermSubscription(const SigtermSubscription&) = delete;
  SigtermSubscription& operator=(const SigtermSubscription&) = delete;
  ~SigtermSubscription();

  // Becomes readable once SIGTERM has arrived after the subscription. Owned
  // by the subscription.
  int fd() const { return read_fd_; }

  // This worker has been woken and is writing its dump.
  void begin_dump();
  // Its dump is written.
  void end_dump();
  // Whether another subscriber woken by SIGTERM has not finished its dump.
  bool others_dumping() const;

 private:
  SigtermSubscription(int slot, int read_fd) : slot_(slot), read_fd_(read_fd) {}
  void leave();

  int slot_ = -1;
  int read_fd_ = -1;
};

// Subscriptions alive now (tests).
int sigterm_subscribers();

// The longest a finished dump waits for the other workers' before the
// process ends.
inline constexpr uint64_t kDumpBarrierNs = 5'000'000'000;

// Ends the process by SIGTERM: restores the default action, unblocks the
// signal in the calling thread and raises it. Never returns: should the raise
// come back, the process exits with status 143 (128 + SIGTERM), never 0.
[[noreturn]] void reraise_sigterm();

}  // namespace lorvik::worker
