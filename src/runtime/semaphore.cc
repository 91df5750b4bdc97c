/*
 * Hands out semaphore permits in arrival order. Requests that cannot be met at once queue as
 * waiters, and both returning permits and removing a waiter can let the queue advance. Grants are
 * decided under the mutex, then delivered once it is released.
 */
#include "runtime/semaphore.h"

#include "runtime/event_loop.h"

namespace lorvik::runtime {
namespace detail {

bool PermitState::unlink(WaiterBase& w) {
  std::vector<std::pair<std::shared_ptr<PermitWaiter>, std::size_t>> granted;
  bool found;
  {
    std::lock_guard lock(mutex_);
    found = waiters_.erase(w) != nullptr;
    // A cancelled head may have been what held the others back.
    if (found) granted = grant_locked();
  }
  for (auto& [waiter, n] : granted) waiter->finish({}, SemaphorePermit(shared_from_this(), n));
  return found;
}

// Runs under mutex_. A newcomer is refused while anyone is queued, even with enough permits free,
// so small requests cannot overtake a large one.
std::optional<std::pair<error_code, SemaphorePermit>> PermitState::try_take(std::size_t n) {
  if (!waiters_.empty() || available_ < n) return std::nullopt;
  available_ -= n;
  return std::make_pair(error_code{}, SemaphorePermit(shared_from_this(), n));
}

void PermitState::give(std::size_t n) {
  std::vector<std::pair<std::shared_ptr<PermitWaiter>, std::size_t>> granted;
  {
    std::lock_guard lock(mutex_);
    available_ += n;
    granted = grant_locked();
  }
  for (auto& [waiter, count] : granted) {
    waiter->finish({}, SemaphorePermit(shared_from_this(), count));
  }
}

std::size_t PermitState::available() {
  std::lock_guard lock(mutex_);
  return available_;
}

std::vector<std::pair<std::shared_ptr<PermitState::PermitWaiter>, std::size_t>>
PermitState::grant_locked() {
  std::vector<std::pair<std::shared_ptr<PermitWaiter>, std::size_t>> granted;
  while (!waiters_.empty()) {
    auto* head = static_cast<PermitWaiter*>(waiters_.front());
    // Stops at the first request that does not fit: with 3 available and requests for 2, 2 and 1,
    // the first is granted and the last stays behind the second.
    if (head->data > available_) break;
    available_ -= head->data;
    std::size_t n = head->data;
    granted.emplace_back(std::static_pointer_cast<PermitWaiter>(waiters_.pop_front()), n);
  }
  return granted;
}

}  // namespace detail

SemaphorePermit Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(state_->mutex_);
  if (auto taken = state_->try_take(n)) return std::move(taken->second);
  // Failure is reported as a default-constructed permit, without queueing.
  return SemaphorePermit();
}

SemaphorePermit Semaphore::acquire_blocking(std::size_t n) {
  // Blocking a loop thread would stall everything else that loop has to run.
  assert_not_on_loop_thread("Semaphore::acquire_blocking");
  auto& s = *state_;
  return detail::complete_or_block<SemaphorePermit, std::size_t>(
      state_, s.mutex_, s.waiters_, n, [&s](std::size_t wanted) { return s.try_take(wanted); });
}

}  // namespace lorvik::runtime
