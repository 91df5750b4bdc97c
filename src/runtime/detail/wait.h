// The waiting machinery under every runtime primitive (channels, locks,
// semaphores, notifiers, blocking jobs).
//
// A primitive keeps its state behind a plain mutex (it may be used from any
// thread) and a FIFO of waiters. A waiter is one suspended operation: either an
// Asio completion handler, or a foreign thread parked on a condition variable.
//
// Rules every primitive follows:
// - Whoever unlinks a waiter from its owner's queue (under the owner's mutex)
//   has claimed it and must finish it exactly once.
// - Finishing posts the handler to its associated executor, never runs it
//   inline, so a sender on another thread never runs the receiver's code.
// - A cancellation signal on the handler's slot claims the waiter and finishes
//   it with `operation_aborted`; a waiter already claimed by a completion is
//   left to that completion (the value is delivered, never lost).
// - Each pending handler is also known to a registry service of its executor's
//   execution context. When that context is destroyed with waits still pending,
//   the registry destroys their handlers while the context can still unwind
//   the coroutine frames they own; otherwise those frames would outlive their
//   loop and later post into freed memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>

#include "core/util/result.h"
#include "runtime/detail/adaptive_mutex.h"
#include "runtime/error.h"

namespace lorvik::runtime::detail {

namespace asio = boost::asio;

class WaiterBase;
class WaitList;

// A primitive's shared state, seen from its waiters.
class WaitOwner {
 public:
  // Removes `w` from the owner's wait queue under the owner's mutex. True when
  // it was still queued: the caller has then claimed it.
  virtual bool unlink(WaiterBase& w) = 0;

 protected:
  ~WaitOwner() = default;
};

// Completions handed from other threads straight to a loop that is awake
// (running handlers or spinning), bypassing the context's queue.
//
// Posting a completion to a context takes the context's lock and, when its
// thread is in the reactor, a system call to interrupt it; the receiving
// loop then needs a reactor pass (another system call) to reach the handler.
// An awake loop looks at this stack between handlers and on every spin look
// instead, so a hand-off to it costs one atomic exchange on each side.
//
// The protocol: a loop thread raises `awake` while it will look again
// before it sleeps, and lowers it before it sleeps, then looks once more. A
// sender that finds the loop asleep posts as usual; one that pushed and then
// finds it asleep posts a drain, which runs whatever is still here. Both
// sides read the other's write after their own (sequentially consistent),
// so an item is never left behind. Items from one thread run in the order
// pushed, and so do every thread's completions of this runtime's waits,
// whichever way each went. The loop's own thread never pushes (its posts
// stay in the context's queue, in their order). A plain asio::post that a
// thread makes to the context is not ordered against the completions it
// hands off: an awake loop may run a later hand-off first.
class Handoff {
 public:
  // Whether some thread is running the loop awake now.
  bool awake() const { return awake_.load(std::memory_order_seq_cst) > 0; }
  bool empty() const { return head_.load(std::memory_order_seq_cst) == nullptr; }

  // Pushes `w` (holding `self` until it runs or is dropped); false when the
  // loop went to sleep meanwhile: the caller then posts a drain.
  bool push(WaiterBase& w, std::shared_ptr<WaiterBase> self);
  // Runs everything pushed so far, oldest first; returns how many ran.
  std::size_t run_all();
  // Destroys everything pushed without running it (the context is going).
  void drop_all();

  // Whether the calling thread is running this loop (it then posts to its
  // own context instead of pushing).
  bool on_own_thread() const;

  // Raises `awake` for the calling loop thread until leave() or destruction.
  class Scope {
   public:
    explicit Scope(Handoff& h);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { leave(); }
    // Lowers `awake`; what is left must then be run or drained by the caller.
    void leave();

   private:
    Handoff& handoff_;
    const Handoff* outer_;
    bool raised_ = true;
  };

 private:
  WaiterBase* take_all();

  std::atomic<std::size_t> awake_{0};
  std::atomic<WaiterBase*> head_{nullptr};  // newest first
};

// The registry of one execution context; shared with the waiters registered in
// it so that it outlives the context's destruction.
//
// The waiters are linked through themselves and counted, and the registry
// holds no reference to them. A registry node of its own would be allocated
// by the loop thread that arms a wait and often freed by the thread that
// completes it, which then contends for the loop thread's allocator lock; a
// reference would add two atomic updates to every wait. A waiter leaves the
// registry before it dies (completion, abandonment, or its destructor).
struct RegistryCore {
  AdaptiveMutex mutex;
  WaiterBase* head = nullptr;                      // guarded by mutex
  std::size_t count = 0;                           // guarded by mutex
  bool shut_down = false;                          // guarded by mutex
  Handoff handoff;
  // Set while shutdown abandons waiters: a completion that this cascades
  // into on the same thread may still drop its handler safely.
  bool abandoning = false;                         // guarded by mutex
  std::thread::id abandoning_thread;               // guarded by mutex
  // Completions another thread is handing to the context now (counted up
  // under mutex while not shut down). A loop may run a completion, end and
  // destroy its context while the thread that posted it is still inside the
  // post (signalling the context's condition variable); the shutdown waits
  // for this count to drop first.
  std::atomic<std::size_t> in_flight{0};
};

// The per-context service that abandons pending waits when the context dies.
class WaitRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& context);
  const std::shared_ptr<RegistryCore>& core() const { return core_; }
  // The number of waits parked in this context now.
  std::size_t pending() const;

 private:
  void shutdown() override;

  std::shared_ptr<RegistryCore> core_;
};

// One pending operation. Linked waiters keep themselves alive through `self_`.
class WaiterBase : public std::enable_shared_from_this<WaiterBase> {
 public:
  virtual ~WaiterBase() { leave_registry(); }

  // Claims the waiter (if still queued) and finishes it with operation_aborted.
  void cancel() {
    if (owner_ && owner_->unlink(*this)) finish_aborted();
  }

 protected:
  explicit WaiterBase(std::shared_ptr<WaitOwner> owner) : owner_(std::move(owner)) {}

  virtual void finish_aborted() = 0;
  // Destroys the handler without running it; its context is shutting down.
  virtual void abandon() = 0;

  // Takes the waiter out of its registry before completion is posted, and
  // counts the completion in flight (the caller calls land() once it has
  // handed it over). False when the registry has shut down: the context is
  // going or gone, so the handler is not posted; it is dropped if the
  // context's own shutdown is what finished it, and otherwise left alone for
  // good.
  bool deregister();

  // Runs the completion stored before the waiter was handed off.
  virtual void run_handed_off() { abandon(); }

  std::shared_ptr<WaitOwner> owner_;
  std::shared_ptr<RegistryCore> registry_;

 private:
  friend class WaitList;
  friend class WaitRegistry;
  friend class Handoff;
  template <class H, class R, class D>
  friend class HandlerWaiter;

  WaitList* list_ = nullptr;  // the owner queue holding it, if any
  WaiterBase* prev_ = nullptr;
  WaiterBase* next_ = nullptr;
  std::shared_ptr<WaiterBase> self_;  // set while linked in an owner's queue
  // Set while handed off to a loop (see Handoff).
  WaiterBase* handoff_next_ = nullptr;
  std::shared_ptr<WaiterBase> handoff_self_;
  // The registry's links; guarded by the registry's mutex.
  WaiterBase* registry_prev_ = nullptr;
  WaiterBase* registry_next_ = nullptr;
  // Written under the registry's mutex; read without it only by the
  // destructor, for which false is final (a waiter is linked once, at arm).
  std::atomic<bool> registered_{false};

  // Links into / unlinks from registry_; the caller holds its mutex.
  void link_registry_locked();
  void unlink_registry_locked();
  // Unlinks from registry_ if still linked; takes its mutex.
  void leave_registry();
};

// Intrusive FIFO of waiters, guarded by its owner's mutex.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  WaiterBase* front() const { return head_; }
  static WaiterBase* next_of(const WaiterBase& w) { return w.next_; }

  void push_back(std::shared_ptr<WaiterBase> w) {
    WaiterBase* raw = w.get();
    raw->self_ = std::move(w);
    raw->list_ = this;
    raw->prev_ = tail_;
    raw->next_ = nullptr;
    if (tail_ != nullptr) {
      tail_->next_ = raw;
    } else {
      head_ = raw;
    }
    tail_ = raw;
    ++size_;
  }

  // Unlinks `w` if it is in this list; returns the list's reference to it.
  std::shared_ptr<WaiterBase> erase(WaiterBase& w) {
    if (w.list_ != this) return nullptr;
    if (w.prev_ != nullptr) {
      w.prev_->next_ = w.next_;
    } else {
      head_ = w.next_;
    }
    if (w.next_ != nullptr) {
      w.next_->prev_ = w.prev_;
    } else {
      tail_ = w.prev_;
    }
    w.prev_ = w.next_ = nullptr;
    w.list_ = nullptr;
    --size_;
    return std::move(w.self_);
  }

  std::shared_ptr<WaiterBase> pop_front() { return head_ ? erase(*head_) : nullptr; }

 private:
  WaiterBase* head_ = nullptr;
  WaiterBase* tail_ = nullptr;
  std::size_t size_ = 0;
};

// The value a cancelled wait completes with, beside operation_aborted.
template <class R>
struct AbortedValue {
  static R make() { return R{}; }
};
template <class T, class E>
struct AbortedValue<Result<T, E>> {
  static Result<T, E> make() { return E("operation aborted"); }
};

// A waiter that completes with (error_code, R); `Data` is per-waiter state the
// owner reads under its mutex (permits wanted, a value to send, a cursor).
template <class R, class Data = std::monostate>
class Waiter : public WaiterBase {
 public:
  // Completes the claimed waiter. Thread-safe; may be called under the owner's mutex.
  virtual void finish(error_code ec, R value) = 0;

  Data data;

 protected:
  explicit Waiter(std::shared_ptr<WaitOwner> owner, Data d)
      : WaiterBase(std::move(owner)), data(std::move(d)) {}

  void finish_aborted() override {
    finish(asio::error::operation_aborted, AbortedValue<R>::make());
  }
};

// Invokes a handler with (ec) when R is monostate, else (ec, value).
template <class Handler, class R>
void invoke_handler(Handler&& h, error_code ec, R&& value) {
  if constexpr (std::is_same_v<std::decay_t<R>, std::monostate>) {
    std::forward<Handler>(h)(ec);
  } else {
    std::forward<Handler>(h)(ec, std::forward<R>(value));
  }
}

template <class Handler, class R, class Data>
class HandlerWaiter final : public Waiter<R, Data> {
  using Executor = asio::associated_executor_t<Handler, asio::system_executor>;
  using WorkExecutor = std::decay_t<decltype(asio::prefer(
      std::declval<const Executor&>(), asio::execution::outstanding_work.tracked))>;

  struct CancelHandler {
    std::weak_ptr<WaiterBase> waiter;
    void operator()(asio::cancellation_type_t type) {
      if (type == asio::cancellation_type::none) return;
      if (auto w = waiter.lock()) w->cancel();
    }
  };

 public:
  HandlerWaiter(Handler handler, std::shared_ptr<WaitOwner> owner, Data d)
      : Waiter<R, Data>(std::move(owner), std::move(d)),
        executor_(asio::get_associated_executor(handler, asio::system_executor())),
        work_(asio::prefer(executor_, asio::execution::outstanding_work.tracked)),
        slot_(asio::get_associated_cancellation_slot(handler)),
        handler_(std::move(handler)) {}

  // Joins the registry of the handler's context and listens for cancellation.
  // Runs on the initiating thread, before the waiter is visible to others.
  void arm() {
    auto& context = asio::query(executor_, asio::execution::context);
    this->registry_ = asio::use_service<WaitRegistry>(context).core();
    {
      std::lock_guard lock(this->registry_->mutex);
      if (!this->registry_->shut_down) this->link_registry_locked();
    }
    if (runs_on_context(executor_)) handoff_ = &this->registry_->handoff;
    if (slot_.is_connected()) {
      slot_.template emplace<CancelHandler>(CancelHandler{this->weak_from_this()});
    }
  }

  void finish(error_code ec, R value) override {
    if (!this->deregister()) return;
    // Once posted or pushed, this waiter is the loop's: the loop may run it,
    // free it and end before the post returns. Nothing of the waiter is
    // touched after that; the registry is, and its context's shutdown waits
    // for the count to drop.
    struct Landed {
      RegistryCore* core;
      ~Landed() {
        if (core) core->in_flight.fetch_sub(1, std::memory_order_release);
      }
    } landed{this->registry_.get()};
    Executor ex = executor_;
    auto self = std::static_pointer_cast<HandlerWaiter>(this->shared_from_this());
    if (handoff_ != nullptr && handoff_->awake() && !handoff_->on_own_thread()) {
      handed_.emplace(ec, std::move(value));
      RegistryCore& core = *landed.core;
      if (!core.handoff.push(*this, std::move(self))) {
        // The drain runs on the loop, whose registry outlives its queue.
        asio::post(ex, [core = &core] { core->handoff.run_all(); });
      }
      return;
    }
    asio::post(ex, [self = std::move(self), ec, value = std::move(value)]() mutable {
      self->complete(ec, std::move(value));
    });
  }

 private:
  // Only a handler that would run as a plain handler of its loop's context
  // may be run by that loop between handlers; a strand or any other
  // executor keeps its own rules, so its completions are posted.
  static bool runs_on_context(const Executor& ex) {
    if constexpr (std::is_same_v<Executor, asio::io_context::executor_type>) {
      return true;
    } else if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
      return ex.template target<asio::io_context::executor_type>() != nullptr;
    } else {
      return false;
    }
  }

  void run_handed_off() override {
    auto handed = std::move(*handed_);
    handed_.reset();
    complete(handed.first, std::move(handed.second));
  }

  void complete(error_code ec, R&& value) {
    if (slot_.is_connected()) slot_.clear();
    Handler handler = std::move(*handler_);
    handler_.reset();
    auto work = std::move(work_);
    work_.reset();
    invoke_handler(std::move(handler), ec, std::move(value));
  }

  void abandon() override {
    if (slot_.is_connected()) slot_.clear();
    handler_.reset();
    work_.reset();
  }

  Executor executor_;
  std::optional<WorkExecutor> work_;
  asio::cancellation_slot slot_;
  std::optional<Handler> handler_;
  Handoff* handoff_ = nullptr;  // the loop's, when the handler may be handed off
  std::optional<std::pair<error_code, R>> handed_;
};

// A foreign (non-loop) thread parked until the waiter is finished.
template <class R, class Data = std::monostate>
class BlockingWaiter final : public Waiter<R, Data> {
 public:
  BlockingWaiter(std::shared_ptr<WaitOwner> owner, Data d)
      : Waiter<R, Data>(std::move(owner), std::move(d)) {}

  void finish(error_code, R value) override {
    std::lock_guard lock(mutex_);
    value_.emplace(std::move(value));
    ready_.notify_one();
  }

  R wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  void abandon() override {}

  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<R> value_;
};

template <class R, class Data, class Handler>
std::shared_ptr<Waiter<R, Data>> make_waiter(Handler&& handler, std::shared_ptr<WaitOwner> owner,
                                             Data data = Data{}) {
  auto w = std::make_shared<HandlerWaiter<std::decay_t<Handler>, R, Data>>(
      std::forward<Handler>(handler), std::move(owner), std::move(data));
  w->arm();
  return w;
}

// Completes an operation that needs no wait: the handler is posted to its
// executor with the result, never run inside the initiating call.
template <class Handler, class R>
void complete_now(Handler&& handler, error_code ec, R value) {
  auto ex = asio::get_associated_executor(handler, asio::system_executor());
  if constexpr (std::is_same_v<R, std::monostate>) {
    asio::post(ex, asio::append(std::forward<Handler>(handler), ec));
  } else {
    asio::post(ex, asio::append(std::forward<Handler>(handler), ec, std::move(value)));
  }
}

// The usual shape of an operation: `try_now(data)` runs under the owner's
// mutex and returns the result when the operation can complete at once (it
// may move out of `data` only then). Otherwise a waiter is queued on `queue`,
// to be claimed by whoever makes the operation ready.
template <class R, class Data, class Handler, class Mutex, class TryNow>
void complete_or_wait(Handler&& handler, std::shared_ptr<WaitOwner> owner, Mutex& mutex,
                      WaitList& queue, Data data, TryNow&& try_now) {
  {
    std::unique_lock lock(mutex);
    if (auto ready = try_now(data)) {
      lock.unlock();
      complete_now(std::forward<Handler>(handler), ready->first, std::move(ready->second));
      return;
    }
  }
  // Build the waiter outside the lock, then look again: the state may have
  // moved on meanwhile.
  auto w = make_waiter<R, Data>(std::forward<Handler>(handler), std::move(owner), std::move(data));
  std::unique_lock lock(mutex);
  if (auto ready = try_now(w->data)) {
    lock.unlock();
    w->finish(ready->first, std::move(ready->second));
    return;
  }
  queue.push_back(std::move(w));
}

// Blocks the calling foreign thread until the operation completes.
template <class R, class Data, class Mutex, class TryNow>
R complete_or_block(std::shared_ptr<WaitOwner> owner, Mutex& mutex, WaitList& queue, Data data,
                    TryNow&& try_now) {
  auto w = std::make_shared<BlockingWaiter<R, Data>>(std::move(owner), std::move(data));
  {
    std::unique_lock lock(mutex);
    if (auto ready = try_now(w->data)) return std::move(ready->second);
    queue.push_back(w);
  }
  return w->wait();
}

// Claims every waiter of `queue`; the caller finishes them after unlocking.
inline std::vector<std::shared_ptr<WaiterBase>> take_all(WaitList& queue) {
  std::vector<std::shared_ptr<WaiterBase>> out;
  out.reserve(queue.size());
  while (auto w = queue.pop_front()) out.push_back(std::move(w));
  return out;
}

}  // namespace lorvik::runtime::detail
