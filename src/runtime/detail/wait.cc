#include "runtime/detail/wait.h"

namespace lorvik::runtime::detail {

asio::execution_context::id WaitRegistry::id;

WaitRegistry::WaitRegistry(asio::execution_context& context)
    : asio::execution_context::service(context), core_(std::make_shared<RegistryCore>()) {}

void WaitRegistry::shutdown() {
  std::list<std::shared_ptr<WaiterBase>> pending;
  {
    std::lock_guard lock(core_->mutex);
    core_->shut_down = true;
    pending.swap(core_->waiters);
    for (auto& w : pending) w->registered_ = false;
  }
  // A waiter that a completion claimed first is that completion's to finish;
  // it sees shut_down and leaves the handler alone.
  for (auto& w : pending) {
    if (w->owner_ && w->owner_->unlink(*w)) w->abandon();
  }
}

bool WaiterBase::deregister() {
  if (!registry_) return true;
  std::lock_guard lock(registry_->mutex);
  if (registry_->shut_down) {
    // Neither posting nor destroying the handler is safe once its context is
    // going: keep the waiter (and the frames it owns) alive for good.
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
