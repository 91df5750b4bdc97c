// The logging facility: structured events with a level, a target and a message.
// Each thread dispatches to its own subscriber (a set of sinks, each with its
// own filter), falling back to the process-wide one.
//
// Thread-safety: subscribers are immutable once built and shared; a thread's
// default is thread-local; the process-wide default is set at most once and
// lives until the process ends. Sinks must accept events from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logs/log_entry.h"
#include "core/util/text.h"

namespace lorvik::log {

// One event as a sink sees it; the views live for the duration of `record`.
struct Event {
  LogLevel level;
  std::string_view target;
  std::string_view message;
};

// A destination for events, with its own filter.
class Sink {
 public:
  virtual ~Sink() = default;
  // The least severe level this sink could ever want; nullopt when it wants
  // nothing. Lets `enabled` reject most events without asking the sink.
  virtual std::optional<LogLevel> min_level() const = 0;
  // The per-sink filter. Called from any thread; must not block.
  virtual bool wants(LogLevel level, std::string_view target) const = 0;
  // Called only for events `wants` accepted.
  virtual void record(const Event& event) = 0;
};

// An immutable list of sinks; each sees the events its own filter accepts.
class Subscriber {
 public:
  explicit Subscriber(std::vector<std::shared_ptr<Sink>> sinks);

  bool enabled(LogLevel level, std::string_view target) const;
  // The least severe level any of its sinks could want; nullopt when none
  // wants anything. A subscriber nested as a sink passes it on.
  std::optional<LogLevel> min_level() const;
  void dispatch(LogLevel level, std::string_view target, std::string_view message) const;

 private:
  std::vector<std::shared_ptr<Sink>> sinks_;
  int min_level_;  // the least severe level any sink wants; above Error when none
};

// Installs the process-wide subscriber. Only the first call succeeds; a later
// one returns false and changes nothing.
bool set_global_default(std::shared_ptr<const Subscriber> subscriber);

// Makes `subscriber` this thread's default until the thread ends or another
// call replaces it; nullptr falls back to the process-wide one again.
void set_thread_default(std::shared_ptr<const Subscriber> subscriber);

// This thread's default for the guard's lifetime, then the previous one.
class ScopedDefault {
 public:
  explicit ScopedDefault(std::shared_ptr<const Subscriber> subscriber);
  ~ScopedDefault();
  ScopedDefault(const ScopedDefault&) = delete;
  ScopedDefault& operator=(const ScopedDefault&) = delete;

 private:
  std::shared_ptr<const Subscriber> previous_;
};

// Whether any sink of the current subscriber wants an event of this level and target.
bool enabled(LogLevel level, std::string_view target);
// Hands one event to every sink of the current subscriber that wants it.
void emit(LogLevel level, std::string_view target, std::string_view message);

// A string to format one message into: the thread's own, kept from one
// message to the next so that formatting allocates nothing once it has grown,
// or a fresh one while the thread's is in use (a sink that logs while it
// records an event).
class MessageText {
 public:
  MessageText();
  ~MessageText();
  MessageText(const MessageText&) = delete;
  MessageText& operator=(const MessageText&) = delete;

  std::string& text() { return *text_; }

 private:
  std::string* text_;
  std::string own_;
};

// emit() of the pieces joined.
template <class... Args>
void emit_pieces(LogLevel level, std::string_view target, const Args&... args) {
  MessageText message;
  str_append(message.text(), args...);
  emit(level, target, message.text());
}

}  // namespace lorvik::log

// LORVIK_LOG(LogLevel::Debug, "transfers", "DataReceived: ", n, " keys"): the
// message pieces are only joined when some sink wants the event.
#define LORVIK_LOG(level, target, ...)                                  \
  do {                                                                  \
    if (::lorvik::log::enabled((level), (target)))                      \
      ::lorvik::log::emit_pieces((level), (target), __VA_ARGS__);       \
  } while (0)
