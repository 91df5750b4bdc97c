#include "runtime/detail/wait.h"

#include <algorithm>

namespace lorvik::runtime::detail {

asio::execution_context::id WaitRegistry::id;

WaitRegistry::WaitRegistry(asio::execution_context& context)
    : asio::execution_context::service(context), core_(std::make_shared<RegistryCore>()) {}

std::size_t WaitRegistry::pending() const {
  std::lock_guard lock(core_->mutex);
  return core_->count;
}

void WaitRegistry::shutdown() {
  std::vector<std::shared_ptr<WaiterBase>> pending;
  {
    std::lock_guard lock(core_->mutex);
    core_->shut_down = true;
    core_->abandoning = true;
    core_->abandoning_thread = std::this_thread::get_id();
    pending.reserve(core_->count);
    while (WaiterBase* w = core_->head) {
      // One whose last reference went meanwhile is being destroyed, and its
      // destructor waits for this lock only to find it unlinked; this
      // thread touches it no more once it is.
      auto live = w->weak_from_this().lock();
      w->unlink_registry_locked();
      if (live) pending.push_back(std::move(live));
    }
  }
  // The oldest first, in the order they were armed (the newest is linked
  // at the head).
  std::reverse(pending.begin(), pending.end());
  // A waiter that a completion claimed first is that completion's to finish.
  // Unlinking one waiter can finish others (a semaphore's next waiter gets
  // the permits a cancelled head held back): those land in deregister.
  for (auto& w : pending) {
    if (w->owner_ && w->owner_->unlink(*w)) w->abandon();
  }
  std::lock_guard lock(core_->mutex);
  core_->abandoning = false;
}

bool WaiterBase::deregister() {
  if (!registry_) return true;
  std::unique_lock lock(registry_->mutex);
  if (registry_->shut_down) {
    if (registry_->abandoning && registry_->abandoning_thread == std::this_thread::get_id()) {
      lock.unlock();
      abandon();
      return false;
    }
    // Another thread finished this waiter while its context was being torn
    // down: neither posting nor destroying the handler is safe, so the waiter
    // (and the frames it owns) stay alive for good.
    new std::shared_ptr<WaiterBase>(shared_from_this());
    return false;
  }
  if (registered_.load(std::memory_order_relaxed)) unlink_registry_locked();
  return true;
}

void WaiterBase::link_registry_locked() {
  registry_prev_ = nullptr;
  registry_next_ = registry_->head;
  if (registry_next_ != nullptr) registry_next_->registry_prev_ = this;
  registry_->head = this;
  ++registry_->count;
  registered_.store(true, std::memory_order_relaxed);
}

void WaiterBase::unlink_registry_locked() {
  if (registry_prev_ != nullptr) {
    registry_prev_->registry_next_ = registry_next_;
  } else {
    registry_->head = registry_next_;
  }
  if (registry_next_ != nullptr) registry_next_->registry_prev_ = registry_prev_;
  registry_prev_ = registry_next_ = nullptr;
  --registry_->count;
  // Last: the destructor that reads it may then free this waiter.
  registered_.store(false, std::memory_order_release);
}

void WaiterBase::leave_registry() {
  if (!registry_ || !registered_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(registry_->mutex);
  if (registered_.load(std::memory_order_relaxed)) unlink_registry_locked();
}

}  // namespace lorvik::runtime::detail
