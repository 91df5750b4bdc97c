#include "core/logs/capture.h"

#include <atomic>

#include <boost/lockfree/queue.hpp>

#include "core/logs/console.h"
#include "core/logs/log_buffer.h"
#include "core/util/env.h"

namespace lorvik {

namespace detail {

// Lock-free multi-producer queue of owned entries. `reserved` counts entries
// in flight (pushed or being pushed) and caps them at kLogQueueCapacity
// exactly; the node pool has room for that many plus the queue's own dummy.
struct LogQueue {
  boost::lockfree::queue<LogEntry*> items{kLogQueueCapacity + 2};
  std::atomic<size_t> reserved{0};
  std::atomic<bool> receiver_alive{true};

  ~LogQueue() {
    // Entries offered after the receiver left end up here.
    LogEntry* e = nullptr;
    while (items.pop(e)) delete e;
  }
};

}  // namespace detail

namespace {

constexpr std::string_view kCategories[] = {"dev",        "spill",     "memory",    "client",
                                            "scheduling", "transfers", "execution", "lifecycle"};

env::Setting<LogLevel> g_capture_level([] {
  auto value = env::env_get("LORVIK_LOG_CAPTURE_LEVEL");
  return capture_level_from(value ? std::optional<std::string_view>(*value) : std::nullopt);
});

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view text) {
  // ASCII folding is the whole of Unicode lower-casing here: no non-ASCII
  // character lower-cases into a letter of the accepted words.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "trace") return LogLevel::Trace;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "info") return LogLevel::Info;
  if (lower == "warn" || lower == "warning") return LogLevel::Warn;
  if (lower == "error") return LogLevel::Error;
  return std::nullopt;
}

LogLevel capture_level_from(std::optional<std::string_view> value) {
  if (!value) return LogLevel::Info;
  return parse_log_level(*value).value_or(LogLevel::Info);
}

LogLevel capture_level() { return g_capture_level.get(); }

bool capture_wants_at(LogLevel capture_level, LogLevel level, std::string_view target) {
  if (static_cast<int>(level) < static_cast<int>(capture_level)) return false;
  if (target.starts_with("lorvik")) return true;
  for (std::string_view c : kCategories) {
    if (target == c) return true;
  }
  return false;
}

bool capture_wants(LogLevel level, std::string_view target) {
  return capture_wants_at(capture_level(), level, target);
}

void MessageVisitor::record_str(std::string_view field, std::string_view value) {
  if (field == "message") message.assign(value);
}

void MessageVisitor::record_debug(std::string_view field, std::string_view debug_text) {
  if (field != "message") return;
  if (debug_text.size() >= 2 && debug_text.front() == '"' && debug_text.back() == '"') {
    debug_text = debug_text.substr(1, debug_text.size() - 2);
  }
  message.assign(debug_text);
}

LogReceiver::LogReceiver(std::shared_ptr<detail::LogQueue> queue) : queue_(std::move(queue)) {}

LogReceiver& LogReceiver::operator=(LogReceiver&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

LogReceiver::~LogReceiver() { close(); }

void LogReceiver::close() {
  if (queue_) queue_->receiver_alive.store(false, std::memory_order_release);
  queue_.reset();
}

std::optional<LogEntry> LogReceiver::try_recv() {
  if (!queue_) return std::nullopt;
  LogEntry* raw = nullptr;
  if (!queue_->items.pop(raw)) return std::nullopt;
  std::unique_ptr<LogEntry> owned(raw);
  queue_->reserved.fetch_sub(1, std::memory_order_acq_rel);
  return std::move(*owned);
}

size_t LogReceiver::drain_into(LogBuffer& buffer) {
  size_t n = 0;
  while (auto entry = try_recv()) {
    buffer.push(std::move(*entry));
    ++n;
  }
  return n;
}

LogCaptureLayer::LogCaptureLayer(std::shared_ptr<detail::LogQueue> queue, std::optional<std::string> label)
    : queue_(std::move(queue)), label_(std::move(label)) {}

std::pair<std::shared_ptr<LogCaptureLayer>, LogReceiver> LogCaptureLayer::create(std::optional<std::string> label) {
  auto queue = std::make_shared<detail::LogQueue>();
  auto layer = std::make_shared<LogCaptureLayer>(queue, std::move(label));
  return {std::move(layer), LogReceiver(std::move(queue))};
}

void LogCaptureLayer::record(const log::Event& event) {
  LogEntry entry;
  entry.target.assign(event.target);
  // A formatted message arrives as the debug text of its arguments.
  MessageVisitor visitor;
  visitor.record_debug("message", event.message);
  entry.message = std::move(visitor.message);
  entry.timestamp_ns = log::wall_clock_ns();
  entry.level = event.level;
  entry.label = label_;
  offer(std::move(entry));
}

bool LogCaptureLayer::offer(LogEntry entry) {
  detail::LogQueue& q = *queue_;
  if (!q.receiver_alive.load(std::memory_order_acquire)) return false;
  if (q.reserved.fetch_add(1, std::memory_order_acq_rel) >= kLogQueueCapacity) {
    q.reserved.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  auto* raw = new LogEntry(std::move(entry));
  if (!q.items.bounded_push(raw)) {
    delete raw;
    q.reserved.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

}  // namespace lorvik
