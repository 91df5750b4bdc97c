#include "runtime/detail/wait.h"

#include <algorithm>

namespace lorvik::runtime::detail {

asio::execution_context::id WaitRegistry::id;

namespace {

// The hand-off of the loop the calling thread is running, if any.
thread_local const Handoff* running_handoff = nullptr;

}  // namespace

bool Handoff::push(WaiterBase& w, std::shared_ptr<WaiterBase> self) {
  w.handoff_self_ = std::move(self);
  WaiterBase* head = head_.load(std::memory_order_relaxed);
  do {
    w.handoff_next_ = head;
  } while (!head_.compare_exchange_weak(head, &w, std::memory_order_seq_cst, std::memory_order_relaxed));
  return awake();
}

WaiterBase* Handoff::take_all() {
  if (head_.load(std::memory_order_relaxed) == nullptr) return nullptr;
  WaiterBase* newest = head_.exchange(nullptr, std::memory_order_seq_cst);
  // The stack holds the newest first; reversed, each thread's items run in
  // the order that thread pushed them.
  WaiterBase* oldest = nullptr;
  while (newest != nullptr) {
    WaiterBase* next = newest->handoff_next_;
    newest->handoff_next_ = oldest;
    oldest = newest;
    newest = next;
  }
  return oldest;
}

std::size_t Handoff::run_all() {
  std::size_t ran = 0;
  for (WaiterBase* w = take_all(); w != nullptr; ++ran) {
    WaiterBase* next = w->handoff_next_;
    w->handoff_next_ = nullptr;
    // Keeps the waiter alive through its completion, and frees it after.
    auto self = std::move(w->handoff_self_);
    // The rest stay reachable if this one throws (the process then aborts).
    w->run_handed_off();
    w = next;
  }
  return ran;
}

void Handoff::drop_all() {
  for (WaiterBase* w = take_all(); w != nullptr;) {
    WaiterBase* next = w->handoff_next_;
    w->handoff_next_ = nullptr;
    auto self = std::move(w->handoff_self_);
    w->abandon();
    w = next;
  }
}

bool Handoff::on_own_thread() const { return running_handoff == this; }

Handoff::Scope::Scope(Handoff& h) : handoff_(h), outer_(running_handoff) {
  running_handoff = &h;
  handoff_.awake_.fetch_add(1, std::memory_order_seq_cst);
}

void Handoff::Scope::leave() {
  if (!raised_) return;
  raised_ = false;
  handoff_.awake_.fetch_sub(1, std::memory_order_seq_cst);
  running_handoff = outer_;
}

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
  // No completion is counted in from now on; those handed over meanwhile
  // land in a moment (a post or a push), and the context's queue and
  // condition variable stay until they have.
  while (core_->in_flight.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  // The oldest first, in the order they were armed (the newest is linked
  // at the head).
  std::reverse(pending.begin(), pending.end());
  // A waiter that a completion claimed first is that completion's to finish.
  // Unlinking one waiter can finish others (a semaphore's next waiter gets
  // the permits a cancelled head held back): those land in deregister.
  for (auto& w : pending) {
    if (w->owner_ && w->owner_->unlink(*w)) w->abandon();
  }
  // Completions handed to the loop that it never ran go the way of posted
  // handlers: destroyed unrun.
  core_->handoff.drop_all();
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
  registry_->in_flight.fetch_add(1, std::memory_order_relaxed);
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
