#include "runtime/detail/wait.h"

namespace lorvik::runtime::detail {

asio::execution_context::id WaitRegistry::id;

WaitRegistry::WaitRegistry(asio::execution_context& context)
    : asio::execution_context::service(context), core_(std::make_shared<RegistryCore>()) {}

std::size_t WaitRegistry::pending() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiters.size();
}

void WaitRegistry::shutdown() {
  std::list<std::shared_ptr<WaiterBase>> pending;
  {
    std::lock_guard lock(core_->mutex);
    core_->shut_down = true;
    core_->abandoning = true;
    core_->abandoning_thread = std::this_thread::get_id();
    pending.swap(core_->waiters);
    for (auto& w : pending) w->registered_ = false;
  }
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
  if (registered_) {
    registry_->waiters.erase(registry_pos_);
    registered_ = false;
  }
  return true;
}

}  // namespace lorvik::runtime::detail
