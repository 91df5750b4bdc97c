// A notifier: wakes tasks waiting for an event that carries no value.
//
// `notify_one` wakes the longest waiter, or leaves one permit for the next
// wait when nobody waits. `notify_waiters` wakes everyone waiting now and
// leaves no permit. To never miss a `notify_waiters` between checking a
// condition and starting to wait (for example a `closed` flag set from another
// thread), take a `ticket()` before checking and wait with it: the wait then
// completes at once if a `notify_waiters` happened after the ticket.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/async_result.hpp>

#include "runtime/detail/wait.h"

namespace lorvik::runtime {

namespace detail {

class NotifyState final : public WaitOwner {
 public:
  using NotifyWaiter = Waiter<std::monostate, std::uint64_t>;
  using Ready = std::optional<std::pair<error_code, std::monostate>>;

  bool unlink(WaiterBase& w) override;

  // Runs under mutex_: ready when a permit is stored or the generation moved
  // past `ticket`.
  Ready try_wait_locked(std::uint64_t ticket);

  void notify_one();
  void notify_waiters();
  std::uint64_t generation();

  std::mutex mutex_;
  WaitList waiters_;  // guarded by mutex_

 private:
  bool permit_ = false;          // guarded by mutex_
  std::uint64_t generation_ = 0;  // notify_waiters calls; guarded by mutex_
};

}  // namespace detail

class Notify {
 public:
  struct Ticket {
    std::uint64_t generation;
  };

  Notify() : state_(std::make_shared<detail::NotifyState>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() { state_->notify_one(); }
  void notify_waiters() { state_->notify_waiters(); }

  Ticket ticket() const { return Ticket{state_->generation()}; }

  // Completes with (error_code) when notified; operation_aborted if cancelled.
  template <class Token>
  auto async_wait(Token&& token) {
    return async_wait(ticket(), std::forward<Token>(token));
  }

  // As above, also completing at once if `notify_waiters` ran since `t`.
  template <class Token>
  auto async_wait(Ticket t, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [state = state_, t](auto handler) {
          auto& s = *state;
          detail::complete_or_wait<std::monostate, std::uint64_t>(
              std::move(handler), state, s.mutex_, s.waiters_, t.generation,
              [&](std::uint64_t g) { return s.try_wait_locked(g); });
        },
        token);
  }

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace lorvik::runtime
