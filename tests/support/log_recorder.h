// Records every log event of the calling thread while it lives, so a test
// can check what was logged (and at which level and target).
#pragma once

#include <memory>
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

  LogRecorder() : sink_(std::make_shared<Sink>()) {
    log::set_thread_default(std::make_shared<log::Subscriber>(std::vector<std::shared_ptr<log::Sink>>{sink_}));
  }
  ~LogRecorder() { log::set_thread_default(nullptr); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  const std::vector<Line>& lines() const { return sink_->lines; }
  bool contains(LogLevel level, std::string_view target, std::string_view message) const {
    for (const auto& l : sink_->lines) {
      if (l.level == level && l.target == target && l.message == message) return true;
    }
    return false;
  }
  // Whether some line at `level` from `target` starts with `prefix`.
  bool contains_prefix(LogLevel level, std::string_view target, std::string_view prefix) const {
    for (const auto& l : sink_->lines) {
      if (l.level == level && l.target == target && l.message.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  struct Sink final : log::Sink {
    std::optional<LogLevel> min_level() const override { return LogLevel::Trace; }
    bool wants(LogLevel, std::string_view) const override { return true; }
    void record(const log::Event& e) override {
      lines.push_back({e.level, std::string(e.target), std::string(e.message)});
    }
    std::vector<Line> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace lorvik::testing
