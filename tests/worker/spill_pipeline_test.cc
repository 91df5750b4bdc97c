// The spill and unspill pipelines on a real event loop with fake callbacks:
// values go to disk and come back bit-exact, every failure ends in a failure
// outcome for its key, and full queues hold the submitter back.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "comm/compression.h"
#include "core/util/env.h"
#include "spill_fixture.h"
#include "worker/spill/spill_file.h"

namespace lorvik::worker {
namespace {

using testing::compressible_bytes;
using testing::fake_value;
using testing::random_bytes;
using testing::serialized_of;
using testing::to_bytes;
namespace asio = boost::asio;

// Gives these tests their own suite name. The loop, the pool, the metrics, the directory and both
// pipelines come from the fixture, which gtest builds anew for each test, so one test may shut the
// pool down or drop a pipeline without touching the next.
class SpillPipelineTest : public testing::PipelineFixture {};

// Owner of borrowed buffers that counts its releases.
struct CountingOwner final : BufferOwner {
  // The counter is held by reference, so it must outlive every value that can hold this owner; the
  // tests declare it before the values for that reason.
  explicit CountingOwner(std::atomic<int>& released) : released_(released) {}
  // Counts the end of the owner, not of a buffer: two buffers that share one owner add one release
  // between them.
  ~CountingOwner() override { released_.fetch_add(1); }
  std::atomic<int>& released_;
};

TEST_F(SpillPipelineTest, ValuesGoToDiskAndComeBackBitExact) {
  std::atomic<int> released{0};
  // The buffers below point straight into this block and their owner does not keep it alive, so it
  // has to stay until the borrowed value is gone.
  auto borrowed_bytes = std::make_shared<Bytes>(compressible_bytes(300'000, 9));
  SerializedValue borrowed;
  borrowed.header = to_bytes("borrowed-header");
  {
    // The inner scope drops this local reference. If it lived on, the owner would survive
    // values.clear() and the final count would stay 0.
    auto owner = std::make_shared<CountingOwner>(released);
    // The two buffers split the 300,000 bytes without a gap, 0 to 100,000 and 100,000 to 300,000,
    // and share one owner.
    borrowed.zero_copy_buffers.push_back(ZeroCopyBuffer{owner, borrowed_bytes->data(), 100'000});
    borrowed.zero_copy_buffers.push_back(ZeroCopyBuffer{owner, borrowed_bytes->data() + 100'000, 200'000});
    borrowed.buffer_itemsizes = {8};
  }
  std::vector<std::pair<std::string, DataValue>> values;
  values.emplace_back("header-only", fake_value(to_bytes("just a header")));
  values.emplace_back("one-buffer", fake_value(to_bytes("h1"), {compressible_bytes(1 << 20, 1)}));
  // The empty buffer in the middle must keep its place: it adds nothing to the logical size, yet
  // it counts as one of three frames and takes a length word in the file.
  values.emplace_back("three-buffers", fake_value(to_bytes("h3"), {random_bytes(100'000, 2), Bytes(),
                                                                   compressible_bytes(70'000, 3)}));
  values.emplace_back("borrowed", DataValue(std::make_unique<testing::FakeValue>(std::move(borrowed))));

  spill_all(values);
  auto results = spill_results(values.size());
  ASSERT_EQ(results.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    SpillResult& r = results[i];
    ASSERT_TRUE(r.result.ok()) << r.key.view() << ": " << r.result.error().message;
    EXPECT_EQ(r.key.view(), values[i].first);  // in submission order
    EXPECT_EQ(r.path, dir.file(values[i].first + ".spill"));
    const SerializedValue& v = serialized_of(values[i].second);
    const SpillSuccess& s = *r.result;
    // Logical size is the header plus every buffer, before compression. For "one-buffer" that is 2
    // + 1,048,576 = 1,048,578 bytes.
    uint64_t logical = v.header.size();
    size_t buffer_count = 0;
    if (v.zero_copy_buffers.empty()) {
      for (const auto& b : v.buffers) logical += b.size();
      buffer_count = v.buffers.size();
    } else {
      for (const auto& b : v.zero_copy_buffers) logical += b.len;
      buffer_count = v.zero_copy_buffers.size();
    }
    EXPECT_EQ(s.uncompressed_bytes, logical);
    // The file: 16 bytes of counts, the header, and a length word per frame.
    EXPECT_EQ(std::filesystem::file_size(r.path),
              16 + v.header.size() + 8 * buffer_count + s.compressed_bytes);
    // The codec statistics must account for each frame once: the counts over the five codecs add
    // up to the number of buffers, and their container bytes to the compressed size.
    uint64_t counted_buffers = 0, counted_container = 0;
    for (size_t c = 0; c < 5; ++c) {
      counted_buffers += s.codecs.buffers[c];
      counted_container += s.codecs.container_bytes[c];
    }
    EXPECT_EQ(counted_buffers, buffer_count);
    EXPECT_EQ(counted_container, s.compressed_bytes);
    // Turning the result into an event moves out of it, so this comes after the last check that
    // reads r.
    auto event = std::move(r).into_event();
    ASSERT_TRUE(std::holds_alternative<WorkerEvent::SpillSucceeded>(event.v));
  }
  // The spill took copies: the source value still holds its owner.
  EXPECT_EQ(released.load(), 0);

  std::vector<std::string> keys;
  for (const auto& [key, value] : values) keys.push_back(key);
  // The files are read back while the source values are still alive, because the comparison below
  // needs the originals.
  unspill_all(keys);
  auto back = unspill_results(keys.size());
  ASSERT_EQ(back.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(back[i].result.ok()) << back[i].result.error().message;
    EXPECT_EQ(back[i].key.view(), keys[i]);
    const SerializedValue& original = serialized_of(values[i].second);
    const SerializedValue& restored = serialized_of(*back[i].result);
    EXPECT_EQ(restored.header, original.header);
    EXPECT_TRUE(testing::buffers_of(restored) == testing::buffers_of(original)) << keys[i];
    // When unspilling, compressed_bytes is the size of the whole file. The spill result's field of
    // the same name leaves out the counts, the header and the length words, as the file size check
    // above shows.
    EXPECT_EQ(back[i].compressed_bytes, std::filesystem::file_size(dir.file(keys[i] + ".spill")));
    EXPECT_GT(back[i].bytes.bytes(), 0u);
  }
  // Restored results still carry a nonzero byte count, so they are dropped before the gauges are
  // expected to be idle.
  back.clear();
  // This ends the last hold on the shared owner, which takes the count from 0 to 1 although the
  // value had two buffers.
  values.clear();
  EXPECT_EQ(released.load(), 1);
  expect_gauges_idle();
}

// With LORVIK_SPILL_NO_COMPRESS every frame is raw, written from the value's
// own buffers; borrowed buffers are let go once their file is written.
TEST_F(SpillPipelineTest, NoCompressStoresEveryBufferRaw) {
  // Set before anything is submitted and undone at the end of the scope, so the other tests still
  // compress.
  testing::ScopedEnv no_compress("LORVIK_SPILL_NO_COMPRESS", "1");
  std::atomic<int> released{0};
  auto bytes = std::make_shared<Bytes>(compressible_bytes(200'000, 4));
  std::vector<std::pair<std::string, DataValue>> values;
  values.emplace_back("owned", fake_value(to_bytes("h"), {compressible_bytes(100'000, 5), Bytes(10, 3)}));
  {
    SerializedValue borrowed;
    borrowed.header = to_bytes("b");
    // The owner is created inside the expression, so no local reference remains and the value's
    // buffer is its sole holder.
    borrowed.zero_copy_buffers.push_back(
        ZeroCopyBuffer{std::make_shared<CountingOwner>(released), bytes->data(), bytes->size()});
    values.emplace_back("borrowed", DataValue(std::make_unique<testing::FakeValue>(std::move(borrowed))));
  }
  spill_all(values);
  auto results = spill_results(2);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.result.ok()) << r.result.error().message;
    const CodecStats& c = r.result->codecs;
    // Slot 0 of the codec statistics counts raw frames: two for "owned", one for "borrowed".
    EXPECT_EQ(c.buffers[0], r.key.view() == "owned" ? 2u : 1u);
    EXPECT_EQ(c.container_bytes[0], r.result->compressed_bytes);
    // Take off the one header byte and add 28 bytes of framing per raw frame. For "owned", 100,011
    // - 1 + 2 * 28 = 100,066; for "borrowed", 200,001 - 1 + 28 = 200,028.
    EXPECT_EQ(r.result->compressed_bytes, r.result->uncompressed_bytes - 1 + 28 * c.buffers[0]);
  }
  // Drops the source of "borrowed" while the results are still held. The count can reach 1 here
  // only if neither the pipeline nor a result still refers to the owner.
  values.pop_back();
  EXPECT_EQ(released.load(), 1);  // the spill's hold went with its written frames
  unspill_all({"owned", "borrowed"});
  auto back = unspill_results(2);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(testing::buffers_of(serialized_of(*back[0].result)),
            testing::buffers_of(serialized_of(values[0].second)));
  // The expected bytes are still there to compare with, because the test holds them through its
  // own pointer and not through the released owner.
  EXPECT_EQ(testing::buffers_of(serialized_of(*back[1].result)), std::vector<Bytes>{*bytes});
  back.clear();
  expect_gauges_idle();
}

TEST_F(SpillPipelineTest, HundredMegabyteValueReturnsBitExact) {
  // One half is random and the other compressible, 52,428,800 bytes each, so the single frame
  // mixes data that hardly shrinks with data that does.
  Bytes payload = random_bytes(50 << 20, 7);
  Bytes tail = compressible_bytes(50 << 20, 8);
  payload.insert(payload.end(), tail.begin(), tail.end());
  // Gives back the second half's memory once it has been copied into the payload, before the spill
  // needs memory of its own.
  tail = Bytes();
  std::vector<std::pair<std::string, DataValue>> values;
  values.emplace_back("big", fake_value(to_bytes("big-header"), {std::move(payload)}));
  spill_all(values);
  auto spilled = spill_results(1);
  ASSERT_TRUE(spilled.at(0).result.ok()) << spilled[0].result.error().message;
  // The header "big-header" is 10 bytes and the payload 104,857,600, which makes 104,857,610.
  EXPECT_EQ(spilled[0].result->uncompressed_bytes, 10 + (uint64_t{100} << 20));
  unspill_all({"big"});
  auto back = unspill_results(1);
  ASSERT_TRUE(back.at(0).result.ok()) << back[0].result.error().message;
  const SerializedValue& restored = serialized_of(*back[0].result);
  // The value went out with an owned buffer but comes back with a zero-copy one, so the two sides
  // are read through different fields.
  ASSERT_EQ(restored.zero_copy_buffers.size(), 1u);
  const auto bytes = restored.zero_copy_buffers[0].bytes();
  const Bytes& original = serialized_of(values[0].second).buffers[0];
  // The sizes must match before the comparison, since memcmp reads original.size() bytes from both
  // sides.
  ASSERT_EQ(bytes.size(), original.size());
  EXPECT_EQ(std::memcmp(bytes.data(), original.data(), original.size()), 0);
  EXPECT_EQ(restored.header, to_bytes("big-header"));
}

// A value that cannot be serialized is not spilled: its key gets a failure
// that says why, and nothing is written.
TEST_F(SpillPipelineTest, SerializationFailuresAreReportedNotWritten) {
  struct Case {
    const char* key;
    // Each case brings its own serializer, because the serializer is passed along with every spill
    // call.
    SerializeFn serialize;
    std::string expected;
  };
  // The three ways to fail are told apart by their text: a returned error gets a prefix, an empty
  // serialization has a fixed message, and a thrown exception is caught and reported as a panicked
  // blocking task.
  std::vector<Case> cases = {
      {"refused", [](const DataValue&) -> Result<SerializedValue> { return Error("cannot pickle 'lock'"); },
       "Serialization failed: cannot pickle 'lock'"},
      {"empty", [](const DataValue&) -> Result<SerializedValue> { return SerializedValue{}; },
       std::string(kEmptySerialization)},
      {"throws",
       [](const DataValue&) -> Result<SerializedValue> { throw std::runtime_error("serializer blew up"); },
       "spawn_blocking failed: blocking task panicked: serializer blew up"},
  };
  DataValue value = fake_value(to_bytes("h"), {Bytes(4096, 1)});
  for (auto& c : cases) {
    // The closure is a temporary that lives until the full expression ends, thus until run
    // returns, so its captures stay valid while the coroutine runs.
    run([&]() -> asio::awaitable<void> {
      co_await spill->spill(Key(c.key), dir.file(std::string(c.key) + ".spill"), value.clone(), c.serialize);
    }());
  }
  auto results = spill_results(cases.size());
  ASSERT_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_FALSE(results[i].result.ok());
    EXPECT_EQ(results[i].result.error().message, cases[i].expected);
    // The path is filled in even for a spill that failed, which lets the test look for a stray
    // file. It is read before into_event moves the result away.
    EXPECT_FALSE(std::filesystem::exists(results[i].path));
    auto event = std::move(results[i]).into_event();
    auto* failed = std::get_if<WorkerEvent::SpillFailed>(&event.v);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->key.view(), cases[i].key);
    EXPECT_EQ(failed->error, cases[i].expected);
    // A serialization failure comes before any write, so the event says the spill was not started;
    // a failed write reports the opposite.
    EXPECT_TRUE(failed->not_started);
  }
  expect_gauges_idle();
}

TEST_F(SpillPipelineTest, FailedWriteIsReportedAndThePipelineGoesOn) {
  DataValue value = fake_value(to_bytes("h"), {Bytes(4096, 1)});
  run([&]() -> asio::awaitable<void> {
    // The parent directory does not exist, so opening the file fails although the value itself
    // serializes well.
    co_await spill->spill(Key("lost"), dir.file("no-such-dir/lost.spill"), value.clone(),
                          testing::fake_serialize());
    // Submitted behind the failing spill, so its success shows that the writer outlives a failed
    // item.
    co_await spill->spill(Key("kept"), dir.file("kept.spill"), value.clone(), testing::fake_serialize());
  }());
  auto results = spill_results(2);
  ASSERT_EQ(results.size(), 2u);
  ASSERT_FALSE(results[0].result.ok());
  EXPECT_EQ(results[0].result.error().message, "No such file or directory (os error 2)");
  // This request got as far as the writer, so it counts as started even though no file came of it.
  EXPECT_FALSE(results[0].not_started);
  EXPECT_TRUE(results[1].result.ok());
  expect_gauges_idle();
}

// A compression job that fails (here: the pool is gone) still ends in a
// failure for its key, so the key never stays marked as being spilled.
TEST_F(SpillPipelineTest, FailedCompressionJobEndsInAFailure) {
  // With the pool shut down first, the compression job is cancelled instead of run.
  pool.shutdown();
  // prepare_spill serializes within the call itself, so it still succeeds without the pool and
  // leaves a request ready to submit.
  auto prepared = prepare_spill(Key("k"), dir.file("k.spill"), fake_value(to_bytes("h"), {Bytes(10, 1)}),
                                testing::fake_serialize(), metrics);
  ASSERT_TRUE(prepared.ok());
  // One header byte and ten buffer bytes are held in serialized form, which makes 11.
  EXPECT_EQ(metrics->gauge(Gauge::kSpillSerialized), 11u);
  // Submitting only hands the request over, so it succeeds here; the failure arrives later through
  // the result queue.
  Status submitted = run(spill->submit(std::move(prepared).value()));
  ASSERT_TRUE(submitted.ok());
  auto results = spill_results(1);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0].result.ok());
  EXPECT_EQ(results[0].result.error().message,
            "compress spawn_blocking failed: blocking task cancelled: pool shut down");
  EXPECT_TRUE(results[0].not_started);
  // The 11 serialized bytes must have been given back on the failure path as well.
  expect_gauges_idle();
}

// With the writer stuck on the disk, the pipeline takes 18 values (8
// queued, 1 compressed and waiting, 8 queued for it, 1 being written) and
// the next submission waits; once the disk frees up, everything is written.
TEST_F(SpillPipelineTest, FullQueuesHoldTheSubmitterBack) {
  // Two more than the 18 the pipeline can take, so the submitter surely meets a full queue.
  constexpr int kValues = 20;
  const Bytes buffer = random_bytes(4096, 5);
  // One header byte plus 4096 buffer bytes, 4097 in all.
  const uint64_t per_value = 1 + buffer.size();
  auto make = [&](int i) {
    auto p = prepare_spill(Key(str_cat("k", i)), dir.file(str_cat("k", i, ".spill")),
                           fake_value(to_bytes("h"), {buffer}), testing::fake_serialize(), metrics);
    return std::move(p).value();
  };
  // A probe that learns the compressed size. Every value has the same bytes, so one size fits them
  // all, and the temporaries end with this statement and do not weigh on the gauges read below.
  // Nothing is submitted, so k-1 gets no file.
  const uint64_t compressed = compress_spill(make(-1), 0.0).compressed_bytes;

  // Holding the disk mutex stops the write job; whatever is submitted from here on piles up behind
  // it.
  std::unique_lock disk(disk_mutex());
  int accepted = 0;
  bool done = false;
  // Named: a lambda coroutine's captures live in the closure, which must
  // outlive the detached task.
  auto submitter = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kValues; ++i) {
      // The value is serialized before submit can wait, so the one held back already counts in the
      // serialized gauge.
      auto request = make(i);
      Status s = co_await spill->submit(std::move(request));
      EXPECT_TRUE(s.ok());
      // Counted after submit returns, so a submission that is still waiting is not included.
      ++accepted;
    }
    done = true;
  };
  runtime::spawn_detached(loop.executor(), submitter(), "submitter");
  // Saturated: 10 values compressed (1 in the write job, 8 queued, 1 waiting
  // to be queued) and 9 serialized ones held (8 queued, 1 being submitted).
  ASSERT_TRUE(run_until([&] {
    return accepted == 18 && metrics->gauge(Gauge::kSpillCompressed) == 10 * compressed &&
           metrics->gauge(Gauge::kSpillSerialized) == 9 * per_value;
  })) << "accepted "
      << accepted << ", compressed gauge " << metrics->gauge(Gauge::kSpillCompressed);
  // Runs the loop a little longer to show that the count has settled at 18 and was not merely
  // caught on its way up.
  loop.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(accepted, 18);
  // No write can finish while the mutex is held, so no result may have been sent.
  EXPECT_TRUE(spill_results_rx.try_recv() == std::nullopt);

  disk.unlock();
  // Each finished write makes room for the next value, until the last two submissions get through
  // as well.
  ASSERT_TRUE(run_until([&] { return done; }));
  auto results = spill_results(kValues);
  ASSERT_EQ(results.size(), static_cast<size_t>(kValues));
  for (int i = 0; i < kValues; ++i) {
    EXPECT_TRUE(results[static_cast<size_t>(i)].result.ok());
    // Results come back in the order of submission, also for the values that had to wait.
    EXPECT_EQ(results[static_cast<size_t>(i)].key.view(), str_cat("k", i));
  }
  expect_gauges_idle();
}

// Dropping the pipeline closes its intake; what it holds is still written
// and reported, then the stages end and the result queue closes.
TEST_F(SpillPipelineTest, DroppedPipelineFinishesWhatItHolds) {
  testing::LogRecorder logs;
  DataValue value = fake_value(to_bytes("h"), {Bytes(4096, 1)});
  // The writer is held so that the values are still inside the pipeline when it is dropped.
  std::unique_lock disk(disk_mutex());
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto request = prepare_spill(Key(str_cat("k", i)), dir.file(str_cat("k", i, ".spill")), value,
                                   testing::fake_serialize(), metrics);
      Status s = co_await spill->submit(std::move(request).value());
      EXPECT_TRUE(s.ok());
    }
  }());
  // Must come before the unlock; otherwise the writes could be over by then and the drop would
  // have nothing left to finish.
  spill.reset();
  disk.unlock();
  // Asks for one result more than was submitted. Getting three back means that the queue closed,
  // not that the test stopped reading too early.
  auto results = spill_results(4);
  ASSERT_EQ(results.size(), 3u);  // and then closed
  for (const auto& r : results) EXPECT_TRUE(r.result.ok());
  EXPECT_TRUE(logs.contains("spill:SpillPipeline compress dispatcher exiting")) << logs.dump();
  EXPECT_TRUE(logs.contains("spill:SpillPipeline writer exiting")) << logs.dump();
}

// With the spill loop gone the writer still writes its item, then stops.
TEST_F(SpillPipelineTest, WriterStopsWhenTheResultQueueIsGone) {
  testing::LogRecorder logs;
  // Assigning an empty receiver drops the real one, so the writer's send finds nobody at the other
  // end.
  spill_results_rx = runtime::Receiver<SpillResult>();
  std::vector<std::pair<std::string, DataValue>> values;
  values.emplace_back("orphan", fake_value(to_bytes("h"), {Bytes(100, 1)}));
  spill_all(values);
  // No result can arrive here, so the writer's log line is the signal to wait for.
  ASSERT_TRUE(run_until([&] { return logs.contains("SpillPipeline writer exiting"); })) << logs.dump();
  EXPECT_TRUE(logs.contains("spill:SpillPipeline result channel closed"));
  EXPECT_TRUE(std::filesystem::exists(dir.file("orphan.spill")));
}

class UnspillPipelineTest : public testing::PipelineFixture {
 protected:
  // Writes the spill file directly with raw frames, so these tests do not depend on the spill
  // pipeline and know the exact size on disk.
  void write_value(const std::string& key, const std::string& header, std::vector<Bytes> buffers) {
    std::vector<SpillFrame> frames;
    for (const auto& b : buffers) frames.emplace_back(comm::raw(b));
    // In a helper, ASSERT_TRUE returns from the helper alone; the calling test is marked as failed
    // but goes on.
    ASSERT_TRUE(
        write_spill_file_blocking(dir.file(key + ".spill"), to_bytes(header), std::move(frames)).ok());
  }
};

// Every kind of failure names its key (and, for a bad file, the file), and
// the pipeline goes on with the next request.
TEST_F(UnspillPipelineTest, FailuresAreReportedPerKey) {
  testing::LogRecorder logs;
  write_value("good", "h", {to_bytes("payload")});
  write_value("bad-crc", "h", {to_bytes("payload")});
  {
    std::string bytes = testing::read_file(dir.file("bad-crc.spill"));
    // Flips one bit and keeps the length, so the file still parses and the checksum is what fails.
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    testing::write_file(dir.file("bad-crc.spill"), bytes);
  }
  // A frame count of 2^63 in a 28-byte file.
  testing::write_file(dir.file("absurd.spill"),
                      std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x80\x04\0\0\0\0\0\0\0abcd", 28));
  testing::write_file(dir.file("empty.spill"), "");
  unspill_all({"missing", "bad-crc", "absurd", "empty", "good"});
  auto results = unspill_results(5);
  ASSERT_EQ(results.size(), 5u);
  // Results are looked up by key, so the checks do not rely on their order. The pointers lead into
  // the results vector, which must stay unchanged while they are in use.
  std::map<std::string, UnspillResult*> by_key;
  for (auto& r : results) by_key[r.key.str()] = &r;
  // Also checks that a failure carries no byte counts. If a result is unexpectedly good, it
  // returns an empty string instead of asking that result for its error.
  auto error_of = [&](const std::string& key) {
    const UnspillResult* r = by_key.at(key);
    EXPECT_FALSE(r->result.ok()) << key;
    EXPECT_EQ(r->bytes.bytes(), 0u);
    EXPECT_EQ(r->uncompressed_bytes, 0u);
    return r->result.ok() ? std::string() : r->result.error().message;
  };
  EXPECT_EQ(error_of("missing"), "No such file or directory (os error 2)");
  EXPECT_EQ(error_of("bad-crc"),
            str_cat("decompress error: invalid compressed data: raw checksum mismatch (in spill file \"",
                    dir.file("bad-crc.spill"), "\")"));
  EXPECT_EQ(error_of("absurd"),
            str_cat("invalid spill file \"", dir.file("absurd.spill"),
                    "\": frame count 9223372036854775808 cannot fit in the 12 bytes after the header"));
  EXPECT_EQ(error_of("empty"), str_cat("invalid spill file \"", dir.file("empty.spill"),
                                       "\": the file is 0 bytes, too short for a header length"));
  ASSERT_TRUE(by_key.at("good")->result.ok());
  EXPECT_EQ(testing::buffers_of(serialized_of(*by_key.at("good")->result)),
            std::vector<Bytes>{to_bytes("payload")});

  EXPECT_TRUE(
      logs.contains("spill:UnspillPipeline read failed for missing: No such file or directory (os error 2)"))
      << logs.dump();
  EXPECT_TRUE(logs.contains("spill:UnspillPipeline read failed for absurd: invalid spill file"))
      << logs.dump();
  // The 8 bytes are one header byte and the 7 of "payload". The file has 16 bytes of counts, 1 of
  // header, an 8-byte length word and a frame of 28 + 7 bytes, 60 in all, and 8 / 60 rounds to
  // 0.1.
  EXPECT_TRUE(logs.contains("spill:Unspilled good from disk: 8 B <- 60 B (0.1x) in ")) << logs.dump();
  // Moves out of the stored result, so the text of this failure had to be checked earlier.
  auto event = std::move(*by_key.at("bad-crc")).into_event();
  auto* failed = std::get_if<WorkerEvent::UnspillFailed>(&event.v);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->key.view(), "bad-crc");
  EXPECT_FALSE(failed->not_started);
  // The good result still holds its restored value; it goes before the gauges are checked, and the
  // pointers in by_key are not used after this.
  results.clear();
  expect_gauges_idle();
}

TEST_F(UnspillPipelineTest, DeserializeFailuresAreReported) {
  write_value("k", "h", {to_bytes("payload")});
  struct Case {
    DeserializeFn fn;
    std::string expected;
  };
  std::vector<Case> cases = {
      {[](SerializedValue) -> Result<DataValue> { return Error("unpickling failed"); }, "unpickling failed"},
      {[](SerializedValue) -> Result<DataValue> { throw std::runtime_error("bad state"); },
       "spawn_blocking failed: blocking task panicked: bad state"},
  };
  for (auto& c : cases) {
    // A pipeline gets its deserializer when it is built, so each case needs its own, with its own
    // channel to keep the results apart.
    auto [tx, rx] = runtime::unbounded_channel<UnspillResult>();
    UnspillPipeline pipeline(loop, pool, metrics, std::move(tx), c.fn);
    run(pipeline.unspill(Key("k"), dir.file("k.spill")));
    auto results = run(take(rx, 1));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].result.ok());
    // A returned error is passed on as it is, while an exception gets the text of a panicked
    // blocking task.
    EXPECT_EQ(results[0].result.error().message, c.expected);
  }
  expect_gauges_idle();
}

// With the reader stuck on the disk, 9 requests are taken (1 being read, 8
// queued) and the next one waits.
TEST_F(UnspillPipelineTest, FullQueueHoldsTheSubmitterBack) {
  // Three more than the 9 that fit, so some requests must wait.
  constexpr int kRequests = 12;
  // All files exist before the disk is blocked, so a request is held up by the lock and not by a
  // missing file.
  for (int i = 0; i < kRequests; ++i) write_value(str_cat("k", i), "h", {to_bytes("v")});
  std::unique_lock disk(disk_mutex());
  int accepted = 0;
  // Kept in a named variable because the detached coroutine reads its captures from this closure
  // until the last request is taken.
  auto submitter = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRequests; ++i) {
      PreparedUnspill request{dir.file(str_cat("k", i, ".spill")), Key(str_cat("k", i))};
      Status s = co_await unspill->submit(std::move(request));
      EXPECT_TRUE(s.ok());
      ++accepted;
    }
  };
  runtime::spawn_detached(loop.executor(), submitter(), "submitter");
  ASSERT_TRUE(run_until([&] { return accepted == 9; }));
  // Gives a tenth request time to slip through if the queue were longer than expected.
  loop.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(accepted, 9);
  disk.unlock();
  auto results = unspill_results(kRequests);
  ASSERT_EQ(results.size(), static_cast<size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_TRUE(results[static_cast<size_t>(i)].result.ok());
    // The single reader keeps the order of submission, also for the requests that had to wait.
    EXPECT_EQ(results[static_cast<size_t>(i)].key.view(), str_cat("k", i));
  }
}

}  // namespace
}  // namespace lorvik::worker
