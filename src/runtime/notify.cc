/*
 * Keeps a notifier's state under one mutex: a waiter list, a single permit and a generation
 * counter, with woken waiters finished after unlocking.
 */
#include "runtime/notify.h"

namespace lorvik::runtime::detail {

bool NotifyState::unlink(WaiterBase& w) {
  std::lock_guard lock(mutex_);
  return waiters_.erase(w) != nullptr;
}

NotifyState::Ready NotifyState::try_wait_locked(std::uint64_t ticket) {
  // Checked before the permit, so a wait released by a newer generation leaves that permit for
  // another.
  if (generation_ != ticket) return std::make_pair(error_code{}, std::monostate{});
  if (permit_) {
    permit_ = false;
    return std::make_pair(error_code{}, std::monostate{});
  }
  return std::nullopt;
}

void NotifyState::notify_one() {
  std::shared_ptr<WaiterBase> woken;
  {
    std::lock_guard lock(mutex_);
    woken = waiters_.pop_front();
    // A flag, not a count: three calls with nobody waiting release one later wait.
    if (!woken) permit_ = true;
  }
  if (woken) static_cast<NotifyWaiter&>(*woken).finish({}, {});
}

void NotifyState::notify_waiters() {
  std::vector<std::shared_ptr<WaiterBase>> woken;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    woken = take_all(waiters_);
  }
  for (auto& w : woken) static_cast<NotifyWaiter&>(*w).finish({}, {});
}

std::uint64_t NotifyState::generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

}  // namespace lorvik::runtime::detail
