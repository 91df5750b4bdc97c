/*
 * Gives callers a handle on one task's key, with ways to wait for its value and to tell the
 * scheduler that the key is wanted or let go. Dropping the handle goes two ways: a count-out in
 * the shared records and a release through the backend. A wait for a result looks in the shared
 * results map and, between looks, sleeps on the key's slot or on the batch counter. The waits
 * sleep in slices, so the deadline and the caller's interrupt are looked at again between them.
 */
#include "client/future.h"

#include <string>
#include <utility>

#include "client/telemetry.h"
#include "core/util/float_text.h"
#include "core/util/text.h"

namespace lorvik::client {

Future::Future(Key key, std::shared_ptr<FutureSlot> slot, std::shared_ptr<const ClientHandles> handles, uint64_t epoch,
               bool counted)
    : key_(std::move(key)), slot_(std::move(slot)), handles_(std::move(handles)), epoch_(epoch) {
  // With `counted` set, the caller has already counted this key in the records. The count reads
  // the member, since the parameter `key` has been moved from.
  if (!counted) handles_->records->future_made(key_);
}

Future& Future::operator=(Future&& other) noexcept {
  if (this != &other) {
    // The old key has to be counted out and released before it is overwritten. The moved-from side
    // is left with null handles_, so its own drop does nothing.
    drop();
    key_ = std::move(other.key_);
    slot_ = std::move(other.slot_);
    handles_ = std::move(other.handles_);
    epoch_ = other.epoch_;
  }
  return *this;
}

Future::~Future() { drop(); }

void Future::drop() {
  // Null handles_ marks a future that was moved from or already dropped, which keeps one key from
  // being counted out twice.
  if (!handles_) return;
  // Counted out by the connection thread: a map's futures mostly go
  // together, after the gather the caller waits on.
  handles_->records->future_gone_later(key_);
  if (telemetry::owned()) telemetry::push_event("released", std::string(key_.view()), {});
  // The key's last use: moved, not copied.
  handles_->backend->release(std::move(key_), handles_->client_id);
  // Comes last because the records, the backend and client_id above are all reached through
  // handles_.
  handles_.reset();
}

void Future::desire() const {
  (void)handles_->backend->send(
      Message::ToScheduler{SchedulerMessage(scheduler_message::ClientDesires{{key_}, handles_->client_id})});
}

// Copies the key and leaves handles_ and the records' count alone, so the destructor still does
// its own count-out and release.
void Future::release() const {
  if (telemetry::owned()) telemetry::push_event("released", std::string(key_.view()), {});
  handles_->backend->release(key_, handles_->client_id);
}

ClientError cancelled_error(const Key& key) {
  return ClientError(ClientErrorCode::Cancelled, str_cat("Future ", key.view(), " was cancelled by client.restart()"));
}

ClientError remote_error(Bytes exception) {
  ClientError e(ClientErrorCode::Remote, "the task failed");
  e.exception = std::move(exception);
  return e;
}

namespace {

// " (reason)" when the connection's end has a recorded reason.
std::string reason_suffix(SharedRecords& r) {
  auto reason = r.reason();
  return reason ? str_cat(" (", *reason, ")") : std::string();
}

}  // namespace

ClientResult<ValueRef> Future::wait_for_result(std::optional<double> timeout_seconds, Waiter& waiter) const {
  const auto start = Clock::now();
  auto timeout = Timeout::from_optional(timeout_seconds);
  if (!timeout.ok()) return std::move(timeout).error();
  const Deadline deadline(start, *timeout);
  SharedRecords& r = records();
  std::optional<KeyWatch> watch;
  for (;;) {
    if (deadline.passed()) {
      return ClientError(ClientErrorCode::TimedOut,
                         str_cat("Future result not ready after ", f64_display(deadline.seconds()), "s (task: ",
                                 key_.view(), ")\nUse client.dump_state() to inspect scheduler state"));
    }
    if (!waiter.proceed()) return ClientError(ClientErrorCode::Interrupted, "interrupted");
    if (cancelled()) return cancelled_error(key_);
    // Read before the lookup: a batch that lands between the lookup and the wait has then moved
    // past this number, so the wait does not sleep through it.
    const uint64_t generation = r.batch.current();
    std::optional<TaskOutcome> outcome;
    {
      std::lock_guard lock(r.results_mu);
      // Copied out under the lock, so the moves below empty only the local copy and the map's
      // entry stays for other readers.
      if (auto it = r.results.find(key_); it != r.results.end()) outcome = it->second;
    }
    if (outcome) {
      if (outcome->is_error()) return remote_error(std::get<Bytes>(std::move(outcome->value)));
      return std::get<0>(std::move(outcome->value));
    }
    // Tested after the lookup, so a result delivered before the connection ended is still
    // returned.
    if (!r.connected.load()) {
      return ClientError(ClientErrorCode::Disconnected, str_cat("Connection to scheduler closed before ", key_.view(),
                                                                " was delivered", reason_suffix(r), "."));
    }
    if (!watch && slot_->is_done()) {
      // Done without an outcome (only the in-memory notice came, or a
      // gather took it): pace on deliveries of this key instead, watched
      // before the next look.
      watch.emplace(r.batch);
      watch->set(key_);
      continue;
    }
    const auto slice = deadline.slice();
    // Lives until the end of this pass, so it is undone before waiter.proceed() is called again.
    LetGo unlocked(waiter);
    if (!watch) {
      slot_->wait_done_for(slice);
    } else {
      r.batch.wait_past(generation, slice);
    }
  }
}

// Sleeps on the first unfinished future only. With A done and B and C pending, it waits on B; if C
// finishes meanwhile, the scan after B passes over both and returns. It reads no outcomes, so a
// failed task is not reported here.
ClientResult<void> wait_all(std::span<const Future* const> futures, std::optional<double> timeout_seconds,
                            Waiter& waiter) {
  // An empty list succeeds before the timeout is even checked for validity.
  if (futures.empty()) return {};
  const auto start = Clock::now();
  auto timeout = Timeout::from_optional(timeout_seconds);
  if (!timeout.ok()) return std::move(timeout).error();
  const Deadline deadline(start, *timeout);
  for (;;) {
    if (deadline.passed()) {
      return ClientError(ClientErrorCode::TimedOut, str_cat("wait() timed out after ", f64_display(deadline.seconds()), "s"));
    }
    if (!waiter.proceed()) return ClientError(ClientErrorCode::Interrupted, "interrupted");
    const Future* pending = nullptr;
    for (const Future* f : futures) {
      if (!f->done()) {
        pending = f;
        break;
      }
    }
    if (pending == nullptr) return {};
    const std::shared_ptr<FutureSlot>& slot = pending->slot();
    LetGo unlocked(waiter);
    slot->wait_done_for(kSlice);
  }
}

}  // namespace lorvik::client
