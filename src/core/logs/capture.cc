#include "core/logs/capture.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/logs/console.h"
#include "core/logs/log_buffer.h"
#include "core/util/env.h"

namespace lorvik {

namespace detail {

// A bounded multi-producer, single-consumer ring (D. Vyukov's array queue, as
// in the channels of crossbeam). Every cell carries a sequence number: a
// producer claims position p by moving `tail` when the cell's sequence equals
// p, writes the entry, then publishes p + 1; the consumer takes the cell when
// it reads p + 1 and frees it for the next lap with p + capacity. Producers
// never wait: a cell still holding last lap's entry means the ring is full.
struct LogQueue {
  struct Cell {
    std::atomic<uint64_t> seq;
    LogEntry entry;
  };

  std::unique_ptr<Cell[]> cells{new Cell[kLogQueueCapacity]};
  alignas(64) std::atomic<uint64_t> tail{0};
  alignas(64) uint64_t head = 0;  // the receiver's only
  std::atomic<bool> receiver_alive{true};

  LogQueue() {
    for (uint64_t i = 0; i < kLogQueueCapacity; ++i) cells[i].seq.store(i, std::memory_order_relaxed);
  }

  bool try_push(LogEntry&& e) {
    uint64_t pos = tail.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells[pos % kLogQueueCapacity];
      const uint64_t seq = cell.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<int64_t>(seq - pos);
      if (diff == 0) {
        if (tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.entry = std::move(e);
          cell.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = tail.load(std::memory_order_relaxed);  // another producer took it
      }
    }
  }

  std::optional<LogEntry> try_pop() {
    Cell& cell = cells[head % kLogQueueCapacity];
    if (cell.seq.load(std::memory_order_acquire) != head + 1) return std::nullopt;
    std::optional<LogEntry> out(std::move(cell.entry));
    cell.entry = LogEntry{};
    cell.seq.store(head + kLogQueueCapacity, std::memory_order_release);
    ++head;
    return out;
  }
};

}  // namespace detail

namespace {

constexpr std::string_view kCategories[] = {"dev",        "spill",     "memory",    "client",
                                            "scheduling", "transfers", "execution", "lifecycle"};

constinit env::Setting<LogLevel> g_capture_level([] {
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
  return queue_->try_pop();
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
  if (!queue_->receiver_alive.load(std::memory_order_acquire)) return false;
  return queue_->try_push(std::move(entry));
}

namespace {

// A whole subscriber as one sink of another, filtering as it does itself.
class SubscriberSink final : public log::Sink {
 public:
  explicit SubscriberSink(std::shared_ptr<const log::Subscriber> inner) : inner_(std::move(inner)) {}
  std::optional<LogLevel> min_level() const override { return LogLevel::Trace; }
  bool wants(LogLevel level, std::string_view target) const override { return inner_->enabled(level, target); }
  void record(const log::Event& event) override { inner_->dispatch(event.level, event.target, event.message); }

 private:
  std::shared_ptr<const log::Subscriber> inner_;
};

}  // namespace

std::shared_ptr<const log::Subscriber> capturing_subscriber(std::shared_ptr<LogCaptureLayer> layer,
                                                            const std::shared_ptr<const log::Subscriber>& beside) {
  std::vector<std::shared_ptr<log::Sink>> sinks{std::move(layer)};
  if (beside) {
    sinks.push_back(std::make_shared<SubscriberSink>(beside));
  } else {
    sinks.push_back(log::thread_console_sink(std::nullopt));
  }
  return std::make_shared<const log::Subscriber>(std::move(sinks));
}

}  // namespace lorvik
