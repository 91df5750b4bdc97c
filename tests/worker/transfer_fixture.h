// Shared pieces of the peer-transfer tests: a connection that records the
// frames written to it (and can stall or fail), a transport that hands such
// connections out and counts its dials, and a fixture that collects the
// reports for the scheduler.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/comm.h"
#include "core/tracing/clock.h"
#include "worker/spill/io_metrics.h"
#include "worker/state/state.h"
#include "worker/transfer/pipeline.h"
#include "support/log_recorder.h"
#include "worker/spill_fixture.h"

namespace lorvik::worker::testing {

using lorvik::testing::LogRecorder;

// Whether some recorded line, as "target:message", holds `needle`.
inline bool logged(const LogRecorder& logs, std::string_view needle) {
  for (const auto& t : logs.texts()) {
    if (t.find(needle) != std::string::npos) return true;
  }
  return false;
}

// One frame as a connection saw it.
struct WrittenFrame {
  SharedString target;
  SharedString source;
  std::vector<Key> keys;
  std::vector<std::vector<comm::ByteBuffer>> containers;
  std::vector<Bytes> headers;
  std::vector<int64_t> nbytes;
};

// What a FakeComm does with a frame.
enum class WriteMode { kAccept, kStall, kFail };

class FakeComm final : public comm::Comm {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<WrittenFrame> frames;
    WriteMode mode = WriteMode::kAccept;
    int closes = 0;
  };
  explicit FakeComm(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  comm::Task<comm::CommStatus> send(Message) const override { co_return comm::CommStatus(); }
  comm::Task<comm::CommResult<Message>> recv() const override { co_return comm::CommError::channel_closed(); }
  comm::Task<comm::CommStatus> send_batch(std::vector<Message>) const override { co_return comm::CommStatus(); }
  comm::Task<comm::CommResult<std::vector<Message>>> recv_batch(size_t) const override {
    co_return comm::CommError::channel_closed();
  }
  void close() const override {
    std::lock_guard lock(shared_->mu);
    ++shared_->closes;
  }
  comm::Task<comm::CommResult<comm::WriteTimes>> send_precompressed(SharedString target,
                                                                    std::vector<comm::TransferEntry> keys,
                                                                    SharedString from, uint64_t,
                                                                    comm::PreCompressedReceiveData payload) const override {
    WriteMode mode;
    {
      std::lock_guard lock(shared_->mu);
      mode = shared_->mode;
    }
    const uint64_t start = now_ns();
    if (mode == WriteMode::kStall) {
      // A peer that never reads: only the writer's time-out ends this.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(std::chrono::hours(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (mode == WriteMode::kFail) co_return comm::CommError::io("boom");
    WrittenFrame f;
    f.target = std::move(target);
    f.source = std::move(from);
    for (auto& [key, value, nbytes] : keys) {
      f.keys.push_back(key);
      f.headers.push_back(value.header);
      f.nbytes.push_back(nbytes);
    }
    f.containers = std::move(payload.buffers);
    std::lock_guard lock(shared_->mu);
    shared_->frames.push_back(std::move(f));
    co_return comm::WriteTimes{start, now_ns()};
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Dials FakeComms sharing one record; an address listed in `refused` fails.
class FakeTransport final : public comm::Transport {
 public:
  std::shared_ptr<FakeComm::Shared> shared = std::make_shared<FakeComm::Shared>();
  mutable int dials = 0;
  std::vector<std::string> refused;

  comm::Task<comm::CommResult<std::unique_ptr<comm::Listener>>> listen(std::string_view) const override {
    co_return comm::CommError::io("not a listening transport");
  }
  comm::Task<comm::CommResult<std::unique_ptr<comm::Comm>>> connect(std::string_view address) const override {
    ++dials;
    // Let a concurrent dial of the same peer catch up with this one.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
    for (const auto& r : refused) {
      if (r == address) co_return comm::CommError::io("Connection refused (os error 111)");
    }
    co_return std::unique_ptr<comm::Comm>(std::make_unique<FakeComm>(shared));
  }
};

struct Report {
  std::vector<std::string> keys;
  std::string from;
  std::string to;
  std::string reason;
};

inline std::vector<std::string> texts(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (const Key& k : keys) out.push_back(k.str());
  return out;
}

// The loop fixture and the reports for the scheduler.
class TransferFixture : public LoopFixture {
 protected:
  SchedulerReports collect_reports() {
    return [log = reports_](SchedulerMessage msg) {
      auto* failed = std::get_if<SchedulerMessage::TransferFailed>(&msg);
      if (failed == nullptr) return;
      std::lock_guard lock(log->mu);
      log->items.push_back(Report{texts(failed->keys), failed->from_worker.str(), failed->to_worker.str(),
                                  failed->reason});
    };
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(reports_->mu);
    return reports_->items;
  }

  void expect_transfer_gauges_idle() {
    EXPECT_EQ(metrics->gauge(Gauge::kTransferSendSerialized), 0u);
    EXPECT_EQ(metrics->gauge(Gauge::kTransferSendCompressed), 0u);
  }

  struct ReportLog {
    mutable std::mutex mu;
    std::vector<Report> items;
  };
  std::shared_ptr<ReportLog> reports_ = std::make_shared<ReportLog>();
};

}  // namespace lorvik::worker::testing
