#include "core/logs/log.h"

#include <atomic>
#include <mutex>

namespace lorvik::log {

namespace {

constexpr int kNoLevel = static_cast<int>(LogLevel::Error) + 1;

// The process-wide default: written once, then read lock-free. The owning
// reference is leaked on purpose so the subscriber outlives every thread.
std::atomic<const Subscriber*> g_global{nullptr};
std::shared_ptr<const Subscriber>* g_global_owner = nullptr;  // never freed

// A thread's default: a plain pointer for the hot path, and the reference
// that keeps it alive. The owner clears the pointer when the thread's
// destructors release it, so a later destructor that logs falls back to the
// process-wide subscriber instead of reading a freed one.
thread_local const Subscriber* t_current = nullptr;
struct ThreadOwner {
  std::shared_ptr<const Subscriber> subscriber;
  ~ThreadOwner() { t_current = nullptr; }
};
thread_local ThreadOwner t_owner;

// The thread's message text. The owner marks it in use for good when the
// thread's destructors release it, so a later destructor that logs formats
// into a string of its own.
constexpr size_t kKeptTextCapacity = 4096;
thread_local bool t_text_busy = false;
struct TextOwner {
  std::string text;
  ~TextOwner() { t_text_busy = true; }
};
thread_local TextOwner t_text_owner;

const Subscriber* current() {
  const Subscriber* s = t_current;
  return s != nullptr ? s : g_global.load(std::memory_order_acquire);
}

}  // namespace

Subscriber::Subscriber(std::vector<std::shared_ptr<Sink>> sinks) : sinks_(std::move(sinks)), min_level_(kNoLevel) {
  std::erase(sinks_, nullptr);
  for (const auto& sink : sinks_) {
    if (auto level = sink->min_level()) min_level_ = std::min(min_level_, static_cast<int>(*level));
  }
}

bool Subscriber::enabled(LogLevel level, std::string_view target) const {
  if (static_cast<int>(level) < min_level_) return false;
  for (const auto& sink : sinks_) {
    if (sink->wants(level, target)) return true;
  }
  return false;
}

std::optional<LogLevel> Subscriber::min_level() const {
  if (min_level_ >= kNoLevel) return std::nullopt;
  return static_cast<LogLevel>(min_level_);
}

void Subscriber::dispatch(LogLevel level, std::string_view target, std::string_view message) const {
  if (static_cast<int>(level) < min_level_) return;
  const Event event{level, target, message};
  for (const auto& sink : sinks_) {
    if (sink->wants(level, target)) sink->record(event);
  }
}

bool set_global_default(std::shared_ptr<const Subscriber> subscriber) {
  static std::mutex install_mutex;
  std::lock_guard lock(install_mutex);
  if (g_global.load(std::memory_order_relaxed) != nullptr || subscriber == nullptr) return false;
  g_global_owner = new std::shared_ptr<const Subscriber>(std::move(subscriber));
  g_global.store(g_global_owner->get(), std::memory_order_release);
  return true;
}

void set_thread_default(std::shared_ptr<const Subscriber> subscriber) {
  t_current = subscriber.get();
  t_owner.subscriber = std::move(subscriber);
}

ScopedDefault::ScopedDefault(std::shared_ptr<const Subscriber> subscriber) : previous_(t_owner.subscriber) {
  set_thread_default(std::move(subscriber));
}

ScopedDefault::~ScopedDefault() { set_thread_default(std::move(previous_)); }

bool enabled(LogLevel level, std::string_view target) {
  const Subscriber* s = current();
  return s != nullptr && s->enabled(level, target);
}

void emit(LogLevel level, std::string_view target, std::string_view message) {
  if (const Subscriber* s = current()) s->dispatch(level, target, message);
}

MessageText::MessageText() : text_(&own_) {
  if (t_text_busy) return;
  t_text_busy = true;
  text_ = &t_text_owner.text;
  text_->clear();
}

MessageText::~MessageText() {
  if (text_ == &own_) return;
  // One very long message does not pin its storage to the thread.
  if (text_->capacity() > kKeptTextCapacity) std::string().swap(*text_);
  t_text_busy = false;
}

}  // namespace lorvik::log
