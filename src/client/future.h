// A handle on one key a client submitted or scattered: whether it finished,
// its value or remote error once delivered, and the key's release when the
// handle goes. Futures are made by the `Client` (client.h); any thread may
// use one, one call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "client/records.h"
#include "client/send_queue.h"
#include "client/wait.h"

namespace lorvik::client {

// What a client's futures share: one record per client, so that making or
// dropping a future moves one count, not one per handle (the client id's
// count is also moved by the threads that free sent messages).
struct ClientHandles {
  std::shared_ptr<SharedRecords> records;
  std::shared_ptr<ClientBackend> backend;
  SharedString client_id;
};

// A delivered value, shared with the result table and never changed.
using ValueRef = std::shared_ptr<const SerializedValue>;

class Future {
 public:
  // An empty handle (moved from): it stands for no key and releases nothing.
  Future() = default;
  // `counted`: the records already count this future (as
  // `register_futures` does); otherwise it counts itself in. `epoch`: the
  // restart epoch its submission was made in.
  Future(Key key, std::shared_ptr<FutureSlot> slot, std::shared_ptr<const ClientHandles> handles, uint64_t epoch,
         bool counted);
  Future(Future&& other) noexcept = default;
  Future& operator=(Future&& other) noexcept;
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;
  // Counts the future out (the last one of a key drops its stored outcome)
  // and releases the key at the scheduler.
  ~Future();

  const Key& key() const { return key_; }
  uint64_t epoch() const { return epoch_; }
  const std::shared_ptr<FutureSlot>& slot() const { return slot_; }
  SharedRecords& records() const { return *handles_->records; }

  // Whether an outcome or an in-memory notice came (or the client
  // disconnected while this future's slot was the key's).
  bool done() const { return slot_->is_done(); }
  // A restart since this future was made cancelled it.
  bool cancelled() const { return records().restart_epoch.load() != epoch_; }

  // Asks the scheduler for the key's value; a closed queue drops it.
  void desire() const;
  // Tells the scheduler this client no longer needs the key; a closed queue
  // drops it.
  void release() const;

  // Waits for the key's outcome without asking for it: its value, or
  // `Remote` with the exception, `TimedOut`, `Cancelled`, `Disconnected`,
  // `Interrupted`, or `Invalid` for a timeout (in seconds) that is not one.
  ClientResult<ValueRef> wait_for_result(std::optional<double> timeout, Waiter& waiter = Waiter::plain()) const;
  // `desire`, then `wait_for_result`.
  ClientResult<ValueRef> result(std::optional<double> timeout, Waiter& waiter = Waiter::plain()) const {
    desire();
    return wait_for_result(timeout, waiter);
  }

 private:
  void drop();

  Key key_;
  std::shared_ptr<FutureSlot> slot_;
  std::shared_ptr<const ClientHandles> handles_;
  uint64_t epoch_ = 0;
};

// Waits until every future is done, without asking for anything; `TimedOut`
// ("wait() timed out after ..."), `Interrupted` or `Invalid` otherwise. No
// futures: done at once, whatever the timeout.
ClientResult<void> wait_all(std::span<const Future* const> futures, std::optional<double> timeout,
                            Waiter& waiter = Waiter::plain());

// The errors waits share, with the texts the system reports.
ClientError cancelled_error(const Key& key);
ClientError remote_error(Bytes exception);

}  // namespace lorvik::client
