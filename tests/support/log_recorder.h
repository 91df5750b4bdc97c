// Records every log event of the calling thread while it lives (then puts
// back the thread's previous default), so a test can check what was logged
// and at which level and target.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logs/log.h"

namespace lorvik::testing {

class LogRecorder {
 public:
  struct Line {
    LogLevel level;
    std::string target;
    std::string message;
  };

  LogRecorder()
      : sink_(std::make_shared<Sink>()),
        scope_(std::make_shared<const log::Subscriber>(std::vector<std::shared_ptr<log::Sink>>{sink_})) {}
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  // Each line as "target:message".
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.target + ":" + l.message);
    return out;
  }
  // Every line as "target:message", one per line: for failure messages.
  std::string dump() const {
    std::string out;
    for (const auto& t : texts()) out.append(t).append("\n");
    return out;
  }

  bool contains(LogLevel level, std::string_view target, std::string_view message) const {
    for (const auto& l : lines()) {
      if (l.level == level && l.target == target && l.message == message) return true;
    }
    return false;
  }
  // Whether some line at `level` from `target` starts with `prefix`.
  bool contains_prefix(LogLevel level, std::string_view target, std::string_view prefix) const {
    for (const auto& l : lines()) {
      if (l.level == level && l.target == target && l.message.starts_with(prefix)) return true;
    }
    return false;
  }
  // Whether some line's "target:message" contains `needle`, at any level.
  bool contains(std::string_view needle) const {
    for (const auto& t : texts()) {
      if (t.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct Sink final : log::Sink {
    std::optional<LogLevel> min_level() const override { return LogLevel::Trace; }
    bool wants(LogLevel, std::string_view) const override { return true; }
    void record(const log::Event& e) override {
      std::lock_guard lock(mu);
      lines.push_back({e.level, std::string(e.target), std::string(e.message)});
    }
    mutable std::mutex mu;
    std::vector<Line> lines;
  };
  std::shared_ptr<Sink> sink_;
  log::ScopedDefault scope_;
};

}  // namespace lorvik::testing
