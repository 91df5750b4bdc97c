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
//
// A cell's texts are written in place and keep their storage from lap to
// lap, so after the first lap an entry costs its producer no allocation; a
// text longer than kKeptTextCapacity gives its storage back once taken.
//
// The capture layer's own label is the same on every entry it records, so it
// is kept once, here, and its entries only point at it.
struct LogQueue {
  static constexpr size_t kKeptTextCapacity = 4096;

  struct Cell {
    std::atomic<uint64_t> seq;
    uint64_t timestamp_ns = 0;
    LogLevel level = LogLevel::Info;
    bool valid = false;  // false when the producer could not copy the texts
    std::string target;
    std::string message;
    std::string label;
    // The entry's label: the layer's `layer_label`, the cell's own `label` (an
    // offered entry's), or null for none.
    const std::string* label_at = nullptr;

    LogEntryView view() const {
      LogEntryView v{timestamp_ns, level, target, message, std::nullopt};
      if (label_at) v.label = std::string_view(*label_at);
      return v;
    }
    void trim() {
      for (std::string* s : {&target, &message, &label}) {
        if (s->capacity() > kKeptTextCapacity) std::string().swap(*s);
      }
    }
  };

  std::unique_ptr<Cell[]> cells{new Cell[kLogQueueCapacity]};
  alignas(64) std::atomic<uint64_t> tail{0};
  alignas(64) uint64_t head = 0;  // the receiver's only
  std::atomic<bool> receiver_alive{true};
  // Set before the queue is shared, never changed after.
  std::optional<std::string> layer_label;

  LogQueue() {
    for (uint64_t i = 0; i < kLogQueueCapacity; ++i) cells[i].seq.store(i, std::memory_order_relaxed);
  }

  // With `from_layer` the entry takes the layer's label and `e.label` is ignored.
  bool try_push(const LogEntryView& e, bool from_layer) {
    uint64_t pos = tail.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells[pos % kLogQueueCapacity];
      const uint64_t seq = cell.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<int64_t>(seq - pos);
      if (diff == 0) {
        if (tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          fill(cell, e, from_layer ? &*layer_label : nullptr);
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

  // The claimed cell must be published whatever happens, or the consumer
  // would wait on it forever: a copy that runs out of memory marks it as
  // nothing to take.
  static void fill(Cell& cell, const LogEntryView& e, const std::string* layer_label) {
    cell.timestamp_ns = e.timestamp_ns;
    cell.level = e.level;
    cell.label_at = layer_label ? layer_label : e.label ? &cell.label : nullptr;
    try {
      // A thread logs under few targets: the cell mostly holds this one
      // already from its last lap, and comparing costs less than copying.
      if (std::string_view(cell.target) != e.target) cell.target.assign(e.target);
      cell.message.assign(e.message);
      if (cell.label_at == &cell.label) cell.label.assign(*e.label);
      cell.valid = true;
    } catch (const std::bad_alloc&) {
      cell.valid = false;
    }
  }

  // The oldest published cell, if any; `release` it once read.
  Cell* front() {
    for (;;) {
      Cell& cell = cells[head % kLogQueueCapacity];
      if (cell.seq.load(std::memory_order_acquire) != head + 1) return nullptr;
      if (cell.valid) return &cell;
      release(cell);
    }
  }

  void release(Cell& cell) {
    cell.trim();
    cell.seq.store(head + kLogQueueCapacity, std::memory_order_release);
    ++head;
  }
};

}  // namespace detail

namespace {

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
  // The log categories, told apart by length first: this runs for every
  // event a scheduler thread logs.
  switch (target.size()) {
    case 3: return target == "dev";
    case 5: return target == "spill";
    case 6: return target == "client" || target == "memory";
    case 9: return target == "transfers" || target == "execution" || target == "lifecycle";
    case 10: return target == "scheduling";
    default: return false;
  }
}

bool capture_wants(LogLevel level, std::string_view target) {
  return capture_wants_at(capture_level(), level, target);
}

void MessageVisitor::record_str(std::string_view field, std::string_view value) {
  if (field == "message") message.assign(value);
}

std::string_view debug_text_message(std::string_view debug_text) {
  if (debug_text.size() >= 2 && debug_text.front() == '"' && debug_text.back() == '"') {
    debug_text = debug_text.substr(1, debug_text.size() - 2);
  }
  return debug_text;
}

void MessageVisitor::record_debug(std::string_view field, std::string_view debug_text) {
  if (field != "message") return;
  message.assign(debug_text_message(debug_text));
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
  detail::LogQueue::Cell* cell = queue_->front();
  if (cell == nullptr) return std::nullopt;
  std::optional<LogEntry> out(std::in_place);
  out->timestamp_ns = cell->timestamp_ns;
  out->level = cell->level;
  out->target = std::move(cell->target);
  out->message = std::move(cell->message);
  if (cell->label_at == &cell->label) {
    out->label = std::move(cell->label);
  } else if (cell->label_at) {
    out->label = *cell->label_at;
  }
  queue_->release(*cell);
  return out;
}

size_t LogReceiver::drain_into(LogBuffer& buffer) {
  if (!queue_) return 0;
  size_t n = 0;
  while (detail::LogQueue::Cell* cell = queue_->front()) {
    buffer.push(cell->view());
    queue_->release(*cell);
    ++n;
  }
  return n;
}

LogCaptureLayer::LogCaptureLayer(std::shared_ptr<detail::LogQueue> queue, std::optional<std::string> label)
    : queue_(std::move(queue)) {
  queue_->layer_label = std::move(label);
}

std::pair<std::shared_ptr<LogCaptureLayer>, LogReceiver> LogCaptureLayer::create(std::optional<std::string> label) {
  auto queue = std::make_shared<detail::LogQueue>();
  auto layer = std::make_shared<LogCaptureLayer>(queue, std::move(label));
  return {std::move(layer), LogReceiver(std::move(queue))};
}

void LogCaptureLayer::record(const log::Event& event) {
  if (!queue_->receiver_alive.load(std::memory_order_acquire)) return;
  // A formatted message arrives as the debug text of its arguments.
  const LogEntryView entry{log::wall_clock_ns(), event.level, event.target, debug_text_message(event.message),
                           std::nullopt};
  queue_->try_push(entry, queue_->layer_label.has_value());
}

bool LogCaptureLayer::offer(const LogEntry& entry) {
  if (!queue_->receiver_alive.load(std::memory_order_acquire)) return false;
  LogEntryView view{entry.timestamp_ns, entry.level, entry.target, entry.message, std::nullopt};
  if (entry.label) view.label = std::string_view(*entry.label);
  return queue_->try_push(view, false);
}

namespace {

// A whole subscriber as one sink of another, filtering as it does itself.
class SubscriberSink final : public log::Sink {
 public:
  explicit SubscriberSink(std::shared_ptr<const log::Subscriber> inner) : inner_(std::move(inner)) {}
  // The inner subscriber's own floor: a scheduler thread's hot paths ask
  // about Debug and Trace events many times per task, and only this floor
  // turns them away without a call through every sink.
  std::optional<LogLevel> min_level() const override { return inner_->min_level(); }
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
