// Shared pieces of the spill-storage tests: a scratch directory, a value
// type the fake callbacks understand, the shared log recorder and
// environment guard.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/messages/serialized_value.h"
#include "worker/state/data_value.h"
#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"
#include "runtime/mpsc.h"
#include "worker/spill/codec_callbacks.h"
#include "worker/spill/io_metrics.h"
#include "worker/spill/spill_directory.h"
#include "worker/spill/spill_pipeline.h"
#include "worker/spill/unspill_pipeline.h"
#include "support/log_recorder.h"
#include "support/scoped_env.h"

namespace lorvik::worker::testing {

// A fresh directory under the temporary directory, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lorvik-spill-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    // Never follows symlinks a test left pointing elsewhere.
    (void)remove_directory_tree(path_);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Bytes that compress: runs of a few symbols.
inline Bytes compressible_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  size_t i = 0;
  while (i < n) {
    const auto symbol = static_cast<uint8_t>('a' + rng() % 8);
    const size_t run = 1 + rng() % 16;
    for (size_t j = 0; j < run && i < n; ++j) out[i++] = symbol;
  }
  return out;
}

inline Bytes random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(rng());
  return out;
}

using lorvik::testing::ScopedEnv;

// A value the fake callbacks serialize as itself.
class FakeValue final : public DataValueImpl {
 public:
  explicit FakeValue(SerializedValue v) : value(std::move(v)) {}
  std::unique_ptr<DataValueImpl> clone() const override { return std::make_unique<FakeValue>(value.clone()); }
  SerializedValue value;
};

inline DataValue fake_value(Bytes header, std::vector<Bytes> buffers = {}) {
  SerializedValue v;
  v.header = std::move(header);
  v.buffers = std::move(buffers);
  return DataValue(std::make_unique<FakeValue>(std::move(v)));
}

inline const SerializedValue& serialized_of(const DataValue& v) { return v.as<FakeValue>()->value; }

// The buffers a reader of `v` uses: the zero-copy ones when there are any.
inline std::vector<Bytes> buffers_of(const SerializedValue& v) {
  if (v.zero_copy_buffers.empty()) return v.buffers;
  std::vector<Bytes> out;
  for (const auto& b : v.zero_copy_buffers) out.emplace_back(b.bytes().begin(), b.bytes().end());
  return out;
}

inline SerializeFn fake_serialize() {
  return [](const DataValue& v) -> Result<SerializedValue> {
    const auto* fake = v.as<FakeValue>();
    if (fake == nullptr) return Error("not a fake value");
    return fake->value.clone();
  };
}

inline DeserializeFn fake_deserialize() {
  return [](SerializedValue v) -> Result<DataValue> {
    return DataValue(std::make_unique<FakeValue>(std::move(v)));
  };
}

using lorvik::testing::LogRecorder;

// A real event loop and blocking pool, and the verbs that run work on them
// without ever hanging a test. The pool goes before the loop: jobs complete by
// posting to the loop, which must still be there.
class LoopFixture : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  // Runs `task` on the loop; fails the test instead of hanging.
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto out = loop.block_on_for(std::move(task), limit);
    if (!out) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

  // Runs the loop until `done()` holds; false after `limit`.
  template <class Pred>
  bool run_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      loop.run_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  std::shared_ptr<WorkerIoMetrics> metrics = std::make_shared<WorkerIoMetrics>();
  runtime::EventLoop loop;
  runtime::BlockingPool pool{4};
};

// Both pipelines, their result queues and the metrics they share.
class PipelineFixture : public LoopFixture {
 protected:
  PipelineFixture() {
    auto [spill_tx, spill_rx] = runtime::unbounded_channel<SpillResult>();
    spill_results_rx = std::move(spill_rx);
    spill.emplace(loop, pool, metrics, std::move(spill_tx));
    auto [unspill_tx, unspill_rx] = runtime::unbounded_channel<UnspillResult>();
    unspill_results_rx = std::move(unspill_rx);
    unspill.emplace(loop, pool, metrics, std::move(unspill_tx), fake_deserialize());
  }

  template <class T>
  static boost::asio::awaitable<std::vector<T>> take(runtime::Receiver<T>& rx, size_t n) {
    std::vector<T> out;
    while (out.size() < n) {
      auto next = co_await rx.async_recv(boost::asio::use_awaitable);
      if (!next) break;
      out.push_back(std::move(*next));
    }
    co_return out;
  }
  std::vector<SpillResult> spill_results(size_t n) { return run(take(spill_results_rx, n)); }
  std::vector<UnspillResult> unspill_results(size_t n) { return run(take(unspill_results_rx, n)); }

  // Spills each (key, value) through the pipeline, one after another.
  void spill_all(const std::vector<std::pair<std::string, DataValue>>& values) {
    run([&]() -> boost::asio::awaitable<void> {
      for (const auto& [key, value] : values) {
        co_await spill->spill(Key(key), dir.file(key + ".spill"), value.clone(), fake_serialize());
      }
    }());
  }
  void unspill_all(const std::vector<std::string>& keys) {
    run([&]() -> boost::asio::awaitable<void> {
      for (const auto& key : keys) co_await unspill->unspill(Key(key), dir.file(key + ".spill"));
    }());
  }

  void expect_gauges_idle() {
    for (size_t g = 0; g < kGaugeCount; ++g) EXPECT_EQ(metrics->gauges[g].load(), 0u) << "gauge " << g;
  }

  ScratchDir dir;
  std::optional<SpillPipeline> spill;
  std::optional<UnspillPipeline> unspill;
  runtime::Receiver<SpillResult> spill_results_rx;
  runtime::Receiver<UnspillResult> unspill_results_rx;
};

}  // namespace lorvik::worker::testing
