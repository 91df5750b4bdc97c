// What every client call that can fail or wait shares: its error, the limit a
// caller gives a wait, and the caller's own way of waiting.
//
// A wait runs on the caller's thread in slices of at most 100 ms. Between
// slices it asks the caller's `Waiter` whether to go on (the Python binding
// runs signal handlers there); around each sleep it lets the `Waiter` give up
// whatever the caller holds (the Python binding releases the interpreter
// lock), and nothing in the sleep touches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/messages/serialized_value.h"
#include "core/util/error.h"
#include "core/util/result.h"

namespace lorvik::client {

using Clock = std::chrono::steady_clock;

// The longest sleep of a wait between looks at signals, deadlines,
// cancellation and the connection.
inline constexpr std::chrono::milliseconds kSlice{100};

enum class ClientErrorCode : uint8_t {
  Refused,       // the send queue is closed; the message is "Failed to send: channel closed"
  Disconnected,  // the connection ended (or never came) before what was awaited
  TimedOut,      // the caller's deadline passed
  Cancelled,     // a cluster restart cancelled the future
  Remote,        // the task failed remotely; `exception` holds the pickled exception
  Interrupted,   // the caller's `Waiter` (or gather sink) stopped the wait; the caller knows why
  Overflow,      // a task number or priority outside its range
  Invalid,       // an argument outside its accepted values
  Failed,        // anything else: an unexpected reply, a refused submission
  Fallback,      // the scheduler could not expand an expression: the caller submits the graph itself
};

struct ClientError : BasicError<ClientErrorCode> {
  using BasicError<ClientErrorCode>::BasicError;
  // For `Remote`: the exception as the scheduler forwarded it.
  Bytes exception;
};

template <class T>
using ClientResult = Result<T, ClientError>;

// A wait's limit as the caller gave it: the seconds, which error texts show,
// and the same as a duration.
struct Timeout {
  double seconds = 0;
  Clock::duration limit{};

  // Refuses a negative, NaN or too large number of seconds (`Invalid`). A
  // limit beyond what the clock can count to is taken as a century.
  static ClientResult<Timeout> from_seconds(double seconds);
  // None stays none.
  static ClientResult<std::optional<Timeout>> from_optional(std::optional<double> seconds);
};

// The caller's way of waiting (see the top of this file). The default waits
// plainly and is never interrupted.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Between slices, with whatever the caller holds taken: false stops the
  // wait with `Interrupted`.
  virtual bool proceed() { return true; }
  // Before and after a sleep.
  virtual void let_go() {}
  virtual void take_back() {}

  // A waiter that waits plainly.
  static Waiter& plain();
};

// Gives the caller's hold up for a scope.
class LetGo {
 public:
  explicit LetGo(Waiter& waiter) : waiter_(waiter) { waiter_.let_go(); }
  LetGo(const LetGo&) = delete;
  LetGo& operator=(const LetGo&) = delete;
  ~LetGo() { waiter_.take_back(); }

 private:
  Waiter& waiter_;
};

// The limit of a wait that started at `start`.
class Deadline {
 public:
  Deadline(Clock::time_point start, const std::optional<Timeout>& timeout) : start_(start), timeout_(timeout) {}
  bool passed() const { return timeout_ && Clock::now() - start_ >= timeout_->limit; }
  // The slice to sleep next: `kSlice`, or what is left when less (never
  // below zero).
  std::chrono::nanoseconds slice() const;
  double seconds() const { return timeout_ ? timeout_->seconds : 0; }

 private:
  Clock::time_point start_;
  std::optional<Timeout> timeout_;
};

}  // namespace lorvik::client
