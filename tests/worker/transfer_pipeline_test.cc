// The peer send pipelines: settings, the compression job, the writer's
// merging, failures and booking, the per-peer table and the send task, over
// fake connections.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/compression.h"
#include "comm/compression_settings.h"
#include "core/types/key.h"
#include "runtime/event_loop.h"
#include "worker/transfer/pipeline_internal.h"
#include "worker/transfer/settings.h"
#include "worker/transfer_fixture.h"

namespace lorvik::worker::testing {
namespace {

namespace asio = boost::asio;

// ---- Settings ---------------------------------------------------------------

struct TimeoutCase {
  const char* name;
  // An absent value stands for a variable that is not set, which the parser has to tell apart from
  // one set to an empty text; both end at the default.
  std::optional<std::string> text;
  // Whole seconds, then the rest in nanoseconds: {0, 250'000'000} is a quarter of a second.
  PeerTimeout expected;
};

class PeerSendTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(PeerSendTimeoutTest, Parses) {
  EXPECT_EQ(parse_peer_send_timeout(GetParam().text), GetParam().expected);
}

// A bare number counts as seconds, and blanks around the number and its unit are dropped. Text
// that does not parse gives the default of 30 seconds rather than an error: fractions, minutes,
// negative numbers and numbers past 64 bits. Zero is a value in its own right and must not turn
// into the default. The last two rows sit on either side of the overflow edge: the largest 64-bit
// number is kept, one more falls back.
INSTANTIATE_TEST_SUITE_P(
    Table, PeerSendTimeoutTest,
    ::testing::Values(TimeoutCase{"millis", "250ms", {0, 250'000'000}},
                      TimeoutCase{"spaced_seconds", " 15 s ", {15, 0}},
                      TimeoutCase{"bare_seconds", "10", {10, 0}},
                      TimeoutCase{"plus", "+7s", {7, 0}},
                      TimeoutCase{"fraction", "1.5s", {30, 0}},
                      TimeoutCase{"minutes", "10m", {30, 0}},
                      TimeoutCase{"negative", "-5", {30, 0}},
                      TimeoutCase{"empty", "", {30, 0}},
                      TimeoutCase{"unset", std::nullopt, {30, 0}},
                      TimeoutCase{"zero", "0", {0, 0}},
                      TimeoutCase{"zero_seconds", "0s", {0, 0}},
                      TimeoutCase{"zero_millis", "0ms", {0, 0}},
                      TimeoutCase{"huge", "18446744073709551615", {UINT64_MAX, 0}},
                      TimeoutCase{"overflow", "18446744073709551616", {30, 0}}),
    [](const auto& info) { return info.param.name; });

// The unit follows the size of the value, so the same formatter prints 1.5s for one second and
// 500'000'000 ns but 250ms for a quarter second. The writer's time-out test expects this form in
// its failure reason and its log line.
TEST(PeerSendSettingsTest, TimeoutDebugForm) {
  EXPECT_EQ(debug_timeout({30, 0}), "30s");
  EXPECT_EQ(debug_timeout({1, 500'000'000}), "1.5s");
  EXPECT_EQ(debug_timeout({0, 250'000'000}), "250ms");
  EXPECT_EQ(debug_timeout({0, 0}), "0ns");
}

// The merge limit and the write concurrency treat zero differently. A limit of 0 is kept, since it
// turns merging off, while a concurrency of 0 is raised to 1, as a writer without a permit could
// not write at all.
TEST(PeerSendSettingsTest, MergeBytesAndConcurrency) {
  EXPECT_EQ(parse_peer_merge_bytes(std::nullopt), 16777216u);
  EXPECT_EQ(parse_peer_merge_bytes("0"), 0u);
  EXPECT_EQ(parse_peer_merge_bytes("+1024"), 1024u);
  EXPECT_EQ(parse_peer_merge_bytes(" 1024"), 16777216u);  // not trimmed
  EXPECT_EQ(parse_peer_merge_bytes("-1"), 16777216u);

  EXPECT_EQ(parse_peer_write_concurrency(std::nullopt), 1u);
  EXPECT_EQ(parse_peer_write_concurrency("0"), 1u);
  EXPECT_EQ(parse_peer_write_concurrency("abc"), 1u);
  EXPECT_EQ(parse_peer_write_concurrency("+4"), 4u);
  // This number fits in 64 bits, so it parses; it is then cut down to the largest permit count
  // instead of being rejected.
  EXPECT_EQ(parse_peer_write_concurrency("2305843009213693952"), kMaxWritePermits);
}

// ---- The compression job ------------------------------------------------------

SerializedValue value_of(Bytes header, std::vector<Bytes> buffers = {}) {
  SerializedValue v;
  v.header = std::move(header);
  v.buffers = std::move(buffers);
  return v;
}

// compress_entries takes one set of estimates per entry, so n has to equal the number of entries
// passed with it.
std::vector<comm::RatioEstimates> cold(size_t n) { return std::vector<comm::RatioEstimates>(n, comm::cold_estimates()); }

Bytes opened(const comm::ByteBuffer& container) {
  auto d = comm::decompress(container.span());
  // A function that returns a value cannot use ASSERT, so a bad container is recorded here and an
  // empty result is returned, which then also fails the caller's comparison unless empty bytes
  // were expected.
  EXPECT_TRUE(d.ok());
  if (!d.ok()) return {};
  return Bytes(d->bytes().begin(), d->bytes().end());
}

// A value without buffers still takes up its slot in each per-entry list, so index i means the
// same entry everywhere. The header is not compressed: its 6 bytes count alike in the raw and the
// compressed size.
TEST(CompressEntriesTest, HeaderOnlyValueHasNoContainers) {
  std::vector<TransferEntry> entries;
  entries.emplace_back(Key("h-1"), value_of(to_bytes("header")), 6);
  CompressedEntries out = compress_entries(std::move(entries), cold(1), 0.0);
  ASSERT_EQ(out.payload.buffers.size(), 1u);
  EXPECT_TRUE(out.payload.buffers[0].empty());
  EXPECT_EQ(out.payload.codec_stats[0], comm::CodecStats{});
  EXPECT_EQ(out.payload.raw_sizes[0], 6u);
  EXPECT_EQ(out.payload.compressed_sizes[0], 6u);
  EXPECT_EQ(out.payload.total_raw_bytes, 6u);
  EXPECT_EQ(std::get<1>(out.entries[0]).header, to_bytes("header"));
}

TEST(CompressEntriesTest, EveryBufferRoundTripsAndIsCounted) {
  const Bytes a = compressible_bytes(300000, 1);
  const Bytes b = random_bytes(70000, 2);
  std::vector<TransferEntry> entries;
  entries.emplace_back(Key("x-1"), value_of(to_bytes("hh"), {a, b}), 370002);
  CompressedEntries out = compress_entries(std::move(entries), cold(1), 0.0);
  const auto& containers = out.payload.buffers[0];
  ASSERT_EQ(containers.size(), 2u);
  EXPECT_EQ(opened(containers[0]), a);
  EXPECT_EQ(opened(containers[1]), b);
  // The header counts in both totals: 2 + 300000 + 70000 = 370002 raw bytes, and on the compressed
  // side the same 2 bytes plus the two container sizes. The codec counters below cover buffers
  // alone, so they add up to 370000.
  EXPECT_EQ(out.payload.raw_sizes[0], 2u + a.size() + b.size());
  EXPECT_EQ(out.payload.compressed_sizes[0], 2u + containers[0].size() + containers[1].size());
  // Which codec wins for each buffer is left open here. Summing over the five codec slots checks
  // that each buffer was booked once, whatever slot it landed in.
  uint64_t counted = 0, buffers = 0;
  for (size_t c = 0; c < 5; ++c) {
    counted += out.payload.codec_stats[0].uncompressed_bytes[c];
    buffers += out.payload.codec_stats[0].buffers[c];
  }
  EXPECT_EQ(counted, a.size() + b.size());
  EXPECT_EQ(buffers, 2u);
  // The containers carry the bytes now; the entry keeps only its header.
  EXPECT_TRUE(std::get<1>(out.entries[0]).buffers.empty());
}

// Counts live owners through an int that the test shares, so the count can still be read after the
// owner itself is gone.
struct CountingOwner final : BufferOwner {
  explicit CountingOwner(Bytes b, std::shared_ptr<int> live) : bytes(std::move(b)), live_(std::move(live)) { ++*live_; }
  ~CountingOwner() override { --*live_; }
  Bytes bytes;
  std::shared_ptr<int> live_;
};

TEST(CompressEntriesTest, ZeroCopyBuffersAreCompressedThenReleased) {
  auto live = std::make_shared<int>(0);
  auto owner = std::make_shared<CountingOwner>(compressible_bytes(5000, 3), live);
  // The value carries both an owned buffer and a zero-copy one. One container comes out and it
  // opens to the zero-copy bytes, so the zero-copy list takes the place of the owned list and is
  // not added to it.
  SerializedValue v = value_of(to_bytes("z"), {to_bytes("ignored owned copy")});
  v.zero_copy_buffers.push_back(ZeroCopyBuffer{owner, owner->bytes.data(), owner->bytes.size()});
  // The bytes are copied before the owner is let go, because compress_entries is expected to
  // destroy the owner and its storage with it.
  const Bytes expected = owner->bytes;
  // With the test's own reference dropped, the value holds the last one. A live count of 0 at the
  // end, while the result still exists, then proves that the job released the buffer instead of
  // carrying it along in the entry.
  owner.reset();
  std::vector<TransferEntry> entries;
  entries.emplace_back(Key("z-1"), std::move(v), 5001);
  CompressedEntries out = compress_entries(std::move(entries), cold(1), 0.0);
  ASSERT_EQ(out.payload.buffers[0].size(), 1u);
  EXPECT_EQ(opened(out.payload.buffers[0][0]), expected);
  EXPECT_TRUE(std::get<1>(out.entries[0]).zero_copy_buffers.empty());
  EXPECT_EQ(*live, 0);
}

TEST(CompressEntriesTest, NoCompressStoresRawWithItsOverhead) {
  ScopedEnv raw("LORVIK_TCP_NO_COMPRESS", "1");
  std::vector<TransferEntry> entries;
  entries.emplace_back(Key("r-1"), value_of(to_bytes("abc"), {compressible_bytes(4000, 4), Bytes(10, 7)}), 4013);
  CompressedEntries out = compress_entries(std::move(entries), cold(1), 0.0);
  // Slot 0 of the codec counters is the raw one. Storing raw costs one header per buffer, so two
  // buffers make the compressed size larger than the raw 3 + 4000 + 10 = 4013 bytes.
  EXPECT_EQ(out.payload.codec_stats[0].buffers[0], 2u);
  EXPECT_EQ(out.payload.compressed_sizes[0], out.payload.raw_sizes[0] + 2 * comm::kRawHeaderSize);
}

// A buffer stored raw, small or large, is written from where it is: its
// container is the raw header alone, the entry keeps the bytes until the
// write, and header and bytes together open to the value's own bytes.
TEST(CompressEntriesTest, RawBuffersOfEverySizeAreWrittenFromWhereTheyAre) {
  ScopedEnv raw("LORVIK_TCP_NO_COMPRESS", "1");
  const std::vector<Bytes> buffers{random_bytes(1024, 5), Bytes{}, Bytes(1, 9), random_bytes(100000, 6)};
  std::vector<TransferEntry> entries;
  entries.emplace_back(Key("p-1"), value_of(to_bytes("hdr"), buffers), 101028);
  CompressedEntries out = compress_entries(std::move(entries), cold(1), 0.0);
  const auto& containers = out.payload.buffers[0];
  ASSERT_EQ(containers.size(), buffers.size());
  ASSERT_EQ(out.payload.in_place.size(), 1u);
  // One tail per container, in buffer order: the container holds what goes first on the wire and
  // the tail points at the bytes that follow it.
  const auto& tails = out.payload.in_place[0];
  ASSERT_EQ(tails.size(), buffers.size());
  const SerializedValue& kept = std::get<1>(out.entries[0]);
  ASSERT_EQ(kept.buffers.size(), buffers.size());
  for (size_t b = 0; b < buffers.size(); ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(containers[b].size(), comm::kRawHeaderSize);
    EXPECT_EQ(tails[b].size(), buffers[b].size());
    // Equal addresses show that the bytes were not copied. It also means the tails point into the
    // entry's storage, so the entries have to live until the write is done. An empty buffer has no
    // storage to compare, hence the condition.
    if (!buffers[b].empty()) EXPECT_EQ(tails[b].data(), kept.buffers[b].data());
    // Joins header and tail the way a reader receives them; neither part can be opened as a
    // container without the other, except for the empty buffer, whose tail adds nothing.
    Bytes whole(containers[b].span().begin(), containers[b].span().end());
    whole.insert(whole.end(), tails[b].begin(), tails[b].end());
    auto d = comm::decompress(whole);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(Bytes(d->bytes().begin(), d->bytes().end()), buffers[b]);
  }
  EXPECT_EQ(out.payload.compressed_sizes[0], out.payload.raw_sizes[0] + buffers.size() * comm::kRawHeaderSize);
}

TEST(PrefixEstimatesTest, UnknownPrefixAndMissingRatiosAreCold) {
  WorkerIoMetrics m;
  const double c = comm::compression_settings().cold_ratio;
  EXPECT_EQ(prefix_estimates(m, "new-1"), (comm::RatioEstimates{c, c, c, c}));
  // The two structs list the codecs in different orders: PrefixRatios starts with lz4, while
  // RatioEstimates starts with shuffle_lz4 and has lz4 third. That is why 0.1 and 0.3 change
  // places below. The key known-1 is looked up under its prefix known, and the two ratios that are
  // not set come back as the cold ratio.
  m.ratio_estimates["known"] = PrefixRatios{0.1, std::nullopt, 0.3, std::nullopt};
  EXPECT_EQ(prefix_estimates(m, "known-1"), (comm::RatioEstimates{0.3, c, 0.1, c}));
}

// ---- The writer -----------------------------------------------------------------

// A compressed transfer of `sizes` logical bytes, one key per size, with
// keys named "<name>-<i>".
CompressedTransfer synthetic(const std::string& name, const std::vector<uint64_t>& sizes, uint64_t submitted = 100) {
  // The lists in the payload run parallel to the entries and must all get one element per key, as
  // merging and booking index them together. The sizes are merely declared: values and containers
  // stay empty, so a case of 20 MiB allocates no such memory.
  CompressedTransfer t;
  uint64_t total = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    Key key(name + "-" + std::to_string(i));
    t.keys.push_back(key);
    t.entries.emplace_back(key, SerializedValue{}, static_cast<int64_t>(sizes[i]));
    t.payload.buffers.emplace_back();
    t.payload.raw_sizes.push_back(sizes[i]);
    t.payload.compressed_sizes.push_back(sizes[i]);
    t.payload.codec_stats.emplace_back();
    t.payload.estimates.emplace_back();
    total += sizes[i];
  }
  t.payload.total_raw_bytes = total;
  t.payload.compress_start_ns = submitted + 10;
  t.payload.compress_end_ns = submitted + 20;
  t.timings.push_back(SendTiming{sizes.size(), total, total, submitted, submitted, submitted, submitted + 10,
                                 submitted + 20});
  t.to = SharedString("peer:1");
  t.from = SharedString("me:1");
  t.submitted_ns = submitted;
  return t;
}

class WriterTest : public TransferFixture {
 protected:
  // Queues `transfers` (at most 8) before the writer starts, so each row
  // shows what one writer makes of a full queue; returns when all are written.
  void write_all(std::vector<CompressedTransfer> transfers, uint64_t merge_limit, PeerTimeout timeout = {30, 0}) {
    // The capacity of 8 is the bound on the transfers: try_send does not wait for room, and no
    // writer is running yet to make any. Dropping the sender before the writer starts closes the
    // channel, so the writer ends once the queue is drained and run can return.
    auto [tx, rx] = runtime::channel<CompressedTransfer>(8);
    for (auto& t : transfers) ASSERT_EQ(tx.try_send(std::move(t)), runtime::TrySendError::kNone);
    { auto drop = std::move(tx); }
    WriterSetup setup{std::make_shared<FakeComm>(shared), timeout, merge_limit, metrics, collect_reports(),
                      SharedString("me:1"), failed, limiter};
    run(write_worker(std::move(rx), std::move(setup)));
  }
  // Reads the frames without their lock, so it belongs after write_all, when the writer has
  // finished.
  std::vector<std::vector<std::string>> frame_keys() {
    std::vector<std::vector<std::string>> out;
    for (const auto& f : shared->frames) out.push_back(texts(f.keys));
    return out;
  }

  std::shared_ptr<FakeComm::Shared> shared = std::make_shared<FakeComm::Shared>();
  // Set by the writer when a write fails or times out; the tests read it afterwards to see that
  // the pipeline was given up.
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  // A single permit, so a write that kept it on some path would show up as an available count of
  // 0.
  std::shared_ptr<runtime::Semaphore> limiter = std::make_shared<runtime::Semaphore>(1);
};

struct MergeCase {
  const char* name;
  uint64_t limit;
  std::vector<std::vector<uint64_t>> transfers;  // per transfer, its key sizes
  std::vector<size_t> frames;                     // transfers per written frame
};

class WriterMergeTest : public WriterTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(WriterMergeTest, MergesWaitingTransfersUpToTheLimit) {
  const MergeCase& c = GetParam();
  std::vector<CompressedTransfer> transfers;
  std::vector<std::vector<std::string>> keys;
  for (size_t i = 0; i < c.transfers.size(); ++i) {
    transfers.push_back(synthetic("t" + std::to_string(i), c.transfers[i]));
    // The key names are noted before the transfers are moved into the queue, since nothing can be
    // read from them afterwards.
    keys.push_back(texts(transfers.back().keys));
  }
  write_all(std::move(transfers), c.limit);
  std::vector<std::vector<std::string>> expected;
  size_t next = 0;
  for (size_t n : c.frames) {
    std::vector<std::string> frame;
    // The position in the transfers runs on from one frame to the next. For {3, 1} the first frame
    // gets the keys of transfers 0 to 2 and the second those of transfer 3, so the expected list
    // also fixes the order inside each frame.
    for (size_t j = 0; j < n; ++j, ++next) frame.insert(frame.end(), keys[next].begin(), keys[next].end());
    expected.push_back(frame);
  }
  EXPECT_EQ(frame_keys(), expected);
  // A merged frame counts as one send, however many transfers went into it.
  EXPECT_EQ(metrics->send_count.load(), c.frames.size());
  EXPECT_TRUE(reports().empty());
}

constexpr uint64_t MiB = 1 << 20;
// The writer takes another transfer while the batch is still below the limit. With a limit of 100
// and sizes of 40, it holds 40, then 80, takes a third to reach 120 and stops, leaving the fourth
// for a frame of its own. With two of 50 it stands at exactly 100, which is no longer below, so
// the last byte waits. A first transfer of 150 is over from the start and goes alone.
INSTANTIATE_TEST_SUITE_P(
    Table, WriterMergeTest,
    ::testing::Values(
        // Merging off: one frame per transfer.
        MergeCase{"limit_zero", 0, {{1}, {1}, {1}}, {1, 1, 1}},
        // The first transfer goes whole however large; the next two merge.
        MergeCase{"large_first_alone", 16 * MiB, {{20 * MiB}, {10 * MiB}, {10 * MiB}}, {1, 2}},
        // The check comes before each take: the last one carries the batch past the limit.
        MergeCase{"past_the_limit", 100, {{40}, {40}, {40}, {40}}, {3, 1}},
        MergeCase{"over_limit_alone", 100, {{150}, {10}}, {1, 1}},
        // Many small transfers: all that wait go in one frame.
        MergeCase{"many_small", 16 * MiB, {{1, 1}, {1}, {1, 1, 1}, {1}, {1}, {1}, {1}, {1}}, {8}},
        MergeCase{"exact_limit_stops", 100, {{50}, {50}, {1}}, {2, 1}}),
    [](const auto& info) { return info.param.name; });

TEST_F(WriterTest, TimeOutFailsThePipelineAndRejectsTheRest) {
  shared->mode = WriteMode::kStall;
  std::vector<CompressedTransfer> transfers;
  transfers.push_back(synthetic("a", {10}));
  transfers.push_back(synthetic("b", {10}));
  transfers.push_back(synthetic("c", {10}));
  LogRecorder logs;
  // With a limit of 0 each transfer would be a frame of its own. The first stalls until the 50 ms
  // are up; the other two must then be turned away at once, without waiting out a time-out each.
  write_all(std::move(transfers), 0, PeerTimeout{0, 50'000'000});
  EXPECT_TRUE(failed->load());
  EXPECT_EQ(shared->closes, 1);
  const auto r = reports();
  // One report per transfer, in queue order. The first carries the reason for the failure, the
  // later ones just say that the pipeline had already failed, so the scheduler hears about each
  // key that did not leave.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].keys, std::vector<std::string>{"a-0"});
  EXPECT_EQ(r[0].reason, "write timed out after 50ms");
  EXPECT_EQ(r[0].from, "me:1");
  EXPECT_EQ(r[0].to, "peer:1");
  EXPECT_EQ(r[1].reason, std::string(kPipelineAlreadyFailed));
  EXPECT_EQ(r[2].keys, std::vector<std::string>{"c-0"});
  EXPECT_EQ(r[2].reason, std::string(kPipelineAlreadyFailed));
  EXPECT_TRUE(logged(logs, "lorvik_worker::transfer:Pipeline write to peer:1 timed out after 50ms")) << logs.dump();
  EXPECT_EQ(metrics->send_count.load(), 0u);
  // The permit must come back on the time-out path as well; otherwise writers waiting on the same
  // limiter would stay blocked.
  EXPECT_EQ(limiter->available_permits(), 1u);
}

TEST_F(WriterTest, WriteErrorReportsTheWholeMergedBatch) {
  shared->mode = WriteMode::kFail;
  std::vector<CompressedTransfer> transfers;
  transfers.push_back(synthetic("a", {10, 10}));
  transfers.push_back(synthetic("b", {10}));
  // 20 and 10 bytes fit under the limit of 1000, so both transfers are in one frame when it fails.
  // The report has to name the keys of both, since neither arrived.
  write_all(std::move(transfers), 1000);
  const auto r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].keys, (std::vector<std::string>{"a-0", "a-1", "b-0"}));
  EXPECT_EQ(r[0].reason, "write failed: Io(\"boom\")");
  EXPECT_TRUE(failed->load());
}

TEST_F(WriterTest, ReservationsFallOnlyAfterTheWrite) {
  auto t = synthetic("g", {10});
  // A reservation raises its gauge when it is made and travels inside the transfer, so the gauge
  // drops when the writer lets go of the transfer. A reservation lost or kept along the way would
  // leave the gauge above zero.
  t.serialized_bytes.emplace_back(metrics, 100, Gauge::kTransferSendSerialized);
  t.compressed_bytes.emplace_back(metrics, 40, Gauge::kTransferSendCompressed);
  EXPECT_EQ(metrics->gauge(Gauge::kTransferSendSerialized), 100u);
  std::vector<CompressedTransfer> transfers;
  transfers.push_back(std::move(t));
  write_all(std::move(transfers), 0);
  expect_transfer_gauges_idle();
}

// ---- Booking ---------------------------------------------------------------------

TEST(BookWriteTest, SharesSplitTimesByBytes) {
  WorkerIoMetrics m;
  CompressedTransfer batch = synthetic("p", {100, 300}, 1000);
  // Two keys of 100 and 300 bytes whose compression ran from 1400 to 1800. The write below runs
  // from 2000 to 3000, which gives 400 of compression, 200 of waiting for the write and 1000 of
  // writing.
  batch.timings[0] = SendTiming{2, 400, 400, 1000, 1000, 1400, 1400, 1800};
  batch.payload.codec_stats[0].uncompressed_bytes[1] = 100;
  batch.payload.codec_stats[0].container_bytes[1] = 50;
  batch.payload.codec_stats[0].buffers[1] = 1;
  book_successful_write(m, batch, 2000, 3000);
  EXPECT_EQ(m.send_bytes.load(), 400u);
  EXPECT_EQ(m.send_count.load(), 1u);
  EXPECT_EQ(m.send_ns.load(), 1000u);
  EXPECT_EQ(m.send_keys.load(), 2u);
  EXPECT_EQ(m.send_queue_ns.load(), 400u);
  EXPECT_EQ(m.send_write_queue_ns.load(), 200u);
  EXPECT_EQ(m.send_compress_ns.load(), 400u);
  // Both keys share the prefix "p": the shares add up to whole figures.
  const TransferPrefixMetrics& e = m.transfer_prefixes.at("p");
  // Each key gets a share by its bytes, 100/400 and 300/400. So the message count is 0.25 + 0.75,
  // the serialize time 100 + 300 and the write time 250 + 750: a prefix's figures add up without
  // counting the frame twice.
  EXPECT_DOUBLE_EQ(e.send_msgs, 1.0);
  EXPECT_EQ(e.send_keys, 2u);
  EXPECT_EQ(e.send_logical_bytes, 400u);
  EXPECT_EQ(e.send_serialize_ns, 100u + 300u);
  EXPECT_EQ(e.send_write_ns, 250u + 750u);
  EXPECT_EQ(e.codecs.logical[1], 100u);
  EXPECT_EQ(e.codecs.count[1], 1u);
  // 50 container bytes for 100 raw bytes give 0.5. No earlier ratio was known for this prefix, so
  // the observed one is taken whole instead of being blended. Codecs that were neither used nor
  // sampled stay unset.
  EXPECT_DOUBLE_EQ(*m.ratio_estimates.at("p").lz4, 0.5);
  EXPECT_FALSE(m.ratio_estimates.at("p").zstd);
}

TEST(BookWriteTest, EstimatesBlendObservedThenSampled) {
  WorkerIoMetrics m;
  m.ratio_estimates["q"] = PrefixRatios{0.4, std::nullopt, std::nullopt, std::nullopt};
  CompressedTransfer batch = synthetic("q", {100});
  batch.payload.codec_stats[0].uncompressed_bytes[1] = 100;
  batch.payload.codec_stats[0].container_bytes[1] = 20;
  // In the order of RatioEstimates: no sample for shuffle_lz4, then 0.6 for shuffle_zstd, 0.8 for
  // lz4 and 0.3 for zstd. Just lz4 has an old ratio and an observed one, 20/100 = 0.2, so it is
  // the one codec that gets blended.
  batch.payload.estimates[0] = comm::RatioEstimates{std::nullopt, 0.6, 0.8, 0.3};
  book_successful_write(m, batch, 10, 20);
  const PrefixRatios& r = m.ratio_estimates.at("q");
  // 0.4 -> observed 0.2 -> 0.35, then sampled 0.8 -> 0.4625.
  EXPECT_DOUBLE_EQ(*r.lz4, 0.25 * 0.8 + 0.75 * (0.25 * 0.2 + 0.75 * 0.4));
  // A codec without an earlier ratio takes its sample as it is, and one without either remains
  // unset, so it is not mistaken for a codec with a known ratio.
  EXPECT_DOUBLE_EQ(*r.zstd, 0.3);
  EXPECT_DOUBLE_EQ(*r.shuffle_zstd, 0.6);
  EXPECT_FALSE(r.shuffle_lz4);
}

TEST(BookWriteTest, ZeroByteBatchSharesEquallyAndPrefixesCapAtOther) {
  WorkerIoMetrics m;
  // Fills the prefix table up to its cap. A further new prefix is then booked under a common name,
  // which keeps the table from growing with the number of distinct prefixes.
  for (int i = 0; i < 512; ++i) m.transfer_prefixes["full" + std::to_string(i)];
  CompressedTransfer batch = synthetic("late", {0, 0});
  // With no bytes at all a share by size would divide by zero, so each of the two keys gets half:
  // 50 + 50 of the 100 for serializing and 100 + 100 of the 200 for writing.
  batch.timings[0] = SendTiming{2, 0, 0, 0, 0, 100, 100, 100};
  book_successful_write(m, batch, 200, 400);
  ASSERT_TRUE(m.transfer_prefixes.contains("(other)"));
  EXPECT_FALSE(m.transfer_prefixes.contains("late"));
  const TransferPrefixMetrics& e = m.transfer_prefixes.at("(other)");
  EXPECT_DOUBLE_EQ(e.send_msgs, 1.0);
  EXPECT_EQ(e.send_serialize_ns, 100u);
  EXPECT_EQ(e.send_write_ns, 200u);
}

// ---- The per-peer table and the send task ------------------------------------------

// How a burst of send requests is handed over: each as a task of its own,
// or as the worker service does it, queued for the peer with a task only for
// a request that finds no gatherer.
enum class HandOver { kTaskEach, kQueued };

class SendTaskTest : public TransferFixture {
 protected:
  SendTaskTest() {
    state->spill_directory = dir.path();
    // The members declared at the end of the class have their initial values before this body
    // runs, so state, dir and transport can be used here. Tests that need other options replace
    // this manager before their first send.
    manager = std::make_shared<SendPipelineManager>(loop, pool, transport, metrics, collect_reports(),
                                                     SharedString("me:1"));
  }

  // The size is the one recorded for the key and need not match the buffers. It is what goes out
  // as the entry's byte count, and a missing size goes out as 0.
  void hold(const std::string& key, std::vector<Bytes> buffers, std::optional<uint64_t> size = 64) {
    DataSlot slot;
    slot.value = fake_value(to_bytes("h:" + key), std::move(buffers));
    slot.size = size;
    state->data.insert_or_assign(Key(key), std::move(slot));
  }
  // A spill file of `key` holding header "h:<key>" and `buffer`, raw.
  void spill(const std::string& key, const Bytes& buffer) {
    const std::string path = dir.file(key + ".spill");
    std::vector<SpillFrame> frames;
    frames.emplace_back(comm::raw(buffer));
    ASSERT_TRUE(write_spill_file_blocking(path, to_bytes("h:" + key), std::move(frames)).ok());
    // 77 is the recorded size, chosen apart from the real length of the file, so a test can tell
    // that the count sent comes from this entry and not from what was read.
    state->spilled.insert_or_assign(Key(key), SpillEntry{path, 77});
  }

  // Returns when the send task is done, which can be before the frame is written, as the writer
  // works on its own. Callers that look at frames wait for them with frames().
  void send(std::vector<std::string> keys, const std::string& to = "peer:1") {
    std::vector<Key> ks;
    for (auto& k : keys) ks.emplace_back(k);
    SendContext ctx{StateAccess{lock, state}, fake_serialize(), manager};
    run(execute_send_data_to_worker_pipelined(std::move(ks), SharedString(to), std::move(ctx)));
  }
  void start_sends(const std::vector<std::vector<std::string>>& requests, HandOver how) {
    // The coroutine reaches its captures through the lambda object, a temporary that lasts until
    // the end of this statement, so run has to finish it here. The sends it spawns go on after
    // that; they own copies of their keys and context.
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      const SendContext ctx{StateAccess{lock, state}, fake_serialize(), manager};
      for (const auto& keys : requests) {
        std::vector<Key> ks(keys.begin(), keys.end());
        if (how == HandOver::kTaskEach) {
          // The call before this one decides who gathers: true means that the peer had no
          // gatherer, and the caller must start one. On false the request is already in the hands
          // of a running or coming gatherer, and a second task would be one too many.
          runtime::spawn_detached(ex, execute_send_data_to_worker_pipelined(std::move(ks), SharedString("peer:1"), ctx),
                                  "send");
        } else if (queue_send_data_to_worker(std::move(ks), SharedString("peer:1"), *manager)) {
          runtime::spawn_detached(ex, gather_sends(SharedString("peer:1"), ctx), "gather");
        }
      }
      co_return;
    }());
  }
  // Waits until `n` frames were written (the writer runs on this thread).
  const std::vector<WrittenFrame>& frames(size_t n) {
    // A time-out is recorded but does not stop the test, so callers check the size before they
    // index. The result refers to the live list: frames written later appear in it and can move
    // its elements.
    EXPECT_TRUE(run_until([&] {
      std::lock_guard l(transport->shared->mu);
      return transport->shared->frames.size() >= n;
    }));
    return transport->shared->frames;
  }

  ScratchDir dir;
  std::shared_ptr<runtime::AsyncMutex> lock = std::make_shared<runtime::AsyncMutex>();
  std::shared_ptr<WorkerStateData> state =
      std::make_shared<WorkerStateData>(Settings{SharedString("me:1")});
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<SendPipelineManager> manager;
};

TEST_F(SendTaskTest, SendsFoundKeysMemoryFirstAndReportsTheMissing) {
  hold("a-1", {compressible_bytes(9000, 5)});
  hold("c-1", {}, std::nullopt);
  spill("b-1", random_bytes(500, 6));
  LogRecorder logs;
  send({"b-1", "gone-1", "a-1", "c-1"});
  const auto& written = frames(1);
  ASSERT_EQ(written.size(), 1u);
  // In-memory values first, then those read from disk, each in request order.
  EXPECT_EQ(texts(written[0].keys), (std::vector<std::string>{"a-1", "c-1", "b-1"}));
  // 64 is the default size in hold, 0 stands for the size that c-1 lacks and 77 comes from the
  // spill entry.
  EXPECT_EQ(written[0].nbytes, (std::vector<int64_t>{64, 0, 77}));
  EXPECT_EQ(written[0].headers[2], to_bytes("h:b-1"));
  EXPECT_EQ(opened(written[0].containers[2][0]), random_bytes(500, 6));
  EXPECT_EQ(written[0].target.view(), "peer:1");
  const auto r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].keys, std::vector<std::string>{"gone-1"});
  EXPECT_EQ(r[0].reason, "data not found on source worker");
  EXPECT_TRUE(logged(logs, "SendDataToWorker: 1 of 4 keys not found on source, reporting failed: [\"gone-1\"]"))
      << logs.dump();
  // The connection records a frame before the writer gets to book it, so seeing the frame is not
  // enough: the counter has to be waited for before the gauges are checked.
  EXPECT_TRUE(run_until([&] { return metrics->send_count.load() == 1; }));
  expect_transfer_gauges_idle();
}

TEST_F(SendTaskTest, NothingFoundReportsEveryKeyAsRequested) {
  // Nothing is found, so the report repeats the request as it came, with the duplicate key kept.
  // An empty request still produces a report, with no keys in it. Neither has anything to send, so
  // the peer is not dialled.
  send({"x-1", "x-1", "y-1"});
  send({});
  const auto r = reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].keys, (std::vector<std::string>{"x-1", "x-1", "y-1"}));
  EXPECT_EQ(r[0].reason, "data not found on source worker");
  EXPECT_TRUE(r[1].keys.empty());
  EXPECT_EQ(transport->dials, 0);
}

TEST_F(SendTaskTest, UnreadableSpillFileCountsAsMissing) {
  hold("a-1", {Bytes(10, 1)});
  // The entry claims a spill file that does not exist. The read failure must cost just this key:
  // a-1 still goes out, and b-1 is reported like a key that was not there.
  state->spilled.insert_or_assign(Key("b-1"), SpillEntry{dir.file("absent.spill"), 5});
  LogRecorder logs;
  send({"a-1", "b-1"});
  frames(1);
  const auto r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].keys, std::vector<std::string>{"b-1"});
  EXPECT_TRUE(logged(logs, "Failed to read spill file for b-1: ")) << logs.dump();
}

TEST_F(SendTaskTest, ConcurrentSendsToANewPeerDialOnce) {
  hold("a-1", {Bytes(10, 1)});
  hold("b-1", {Bytes(10, 2)});
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // An awaitable does not start until it is awaited, so both sends begin together in the joint
    // wait below. The transport takes a few milliseconds to connect, which lets the second send
    // arrive while the first is still dialling; it has to wait for that dial instead of starting
    // its own.
    auto one = execute_send_data_to_worker_pipelined({Key("a-1")}, SharedString("peer:1"),
                                                     SendContext{StateAccess{lock, state}, fake_serialize(), manager});
    auto two = execute_send_data_to_worker_pipelined({Key("b-1")}, SharedString("peer:1"),
                                                     SendContext{StateAccess{lock, state}, fake_serialize(), manager});
    co_await (std::move(one) && std::move(two));
  }());
  // Both keys go out over the one connection, in one frame or two.
  std::set<std::string> written;
  EXPECT_TRUE(run_until([&] {
    std::lock_guard l(transport->shared->mu);
    // The predicate runs repeatedly and goes through all frames each time, so it starts again from
    // an empty set.
    written.clear();
    for (const auto& f : transport->shared->frames) {
      for (const Key& k : f.keys) written.insert(k.str());
    }
    return written.size() == 2;
  }));
  EXPECT_EQ(transport->dials, 1);
}

// Requests queued behind a gatherer are all taken by it; once it has
// drained the queue the peer has no gatherer, so the next request starts
// one again (a role left behind would leave it queued for good).
TEST_F(SendTaskTest, QueuedRequestsGoWithTheGathererAndTheNextStartsAnother) {
  for (const char* key : {"a-1", "b-1", "c-1", "d-1"}) hold(key, {Bytes(10, 1)});
  const SendContext ctx{StateAccess{lock, state}, fake_serialize(), manager};
  // True tells the caller to start a gatherer for this peer. The calls for b-1 and c-1 find the
  // role taken, although no gather task has run yet: the role is given out on queueing, not when
  // the task starts.
  EXPECT_TRUE(queue_send_data_to_worker({Key("a-1")}, SharedString("peer:1"), *manager));
  EXPECT_FALSE(queue_send_data_to_worker({Key("b-1"), Key("gone-1")}, SharedString("peer:1"), *manager));
  EXPECT_FALSE(queue_send_data_to_worker({Key("c-1")}, SharedString("peer:1"), *manager));
  // Another peer's requests have a gatherer of their own.
  EXPECT_TRUE(queue_send_data_to_worker({Key("d-1")}, SharedString("peer:2"), *manager));
  run(gather_sends(SharedString("peer:1"), ctx));
  const auto& written = frames(1);
  std::vector<std::string> keys;
  for (const auto& f : written) {
    EXPECT_EQ(f.target.view(), "peer:1");
    for (const Key& k : f.keys) keys.push_back(k.str());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a-1", "b-1", "c-1"}));
  // The queued requests share a gatherer but not their reports: the missing key is reported alone,
  // without the keys that were found next to it.
  const auto r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].keys, std::vector<std::string>{"gone-1"});

  EXPECT_TRUE(queue_send_data_to_worker({Key("a-1")}, SharedString("peer:1"), *manager));
  run(gather_sends(SharedString("peer:1"), ctx));
  run(gather_sends(SharedString("peer:2"), ctx));
  // Three keys from the first round, then one more to peer:1 and one to peer:2. There are two
  // dials for the three rounds, because the second round to peer:1 uses the connection that is
  // already open.
  EXPECT_TRUE(run_until([&] { return metrics->send_keys.load() == 5; }));
  EXPECT_EQ(transport->dials, 2);
  expect_transfer_gauges_idle();
}

TEST_F(SendTaskTest, DeadPipelineIsEvictedAndTheNextSendRedials) {
  hold("a-1", {Bytes(10, 1)});
  transport->shared->mode = WriteMode::kFail;
  send({"a-1"});
  // Waits until the writer has reported the failure. The next send has to meet a pipeline that is
  // already known to be dead, or it would not exercise the eviction.
  ASSERT_TRUE(run_until([&] { return reports().size() == 1; }));
  EXPECT_EQ(reports()[0].reason, "write failed: Io(\"boom\")");
  transport->shared->mode = WriteMode::kAccept;
  LogRecorder logs;
  send({"a-1"});
  frames(1);
  EXPECT_EQ(transport->dials, 2);
  EXPECT_TRUE(logged(logs, "lorvik_worker::transfer:Evicting dead send pipeline to peer:1, reconnecting"))
      << logs.dump();
}

TEST_F(SendTaskTest, RefusedPeerFailsEverySendAndRedialsEachTime) {
  hold("a-1", {Bytes(10, 1)});
  transport->refused.push_back("peer:9");
  send({"a-1", "gone-1"}, "peer:9");
  send({"a-1"}, "peer:9");
  const auto r = reports();
  // The first send makes two reports, the missing key first and then the found one that could not
  // be delivered; the second send makes one. A failed dial is not remembered, so each send tries
  // the peer again, and what it had reserved is given back.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].keys, std::vector<std::string>{"gone-1"});
  EXPECT_EQ(r[1].keys, std::vector<std::string>{"a-1"});
  EXPECT_EQ(r[1].reason, "Failed to connect to peer:9: Io(\"Connection refused (os error 111)\")");
  EXPECT_EQ(transport->dials, 2);
  expect_transfer_gauges_idle();
}

// Many small sends to one peer at once: with merging on they leave in far
// fewer frames, none past the limit by more than its last transfer (sends
// gathered together make transfers of up to the limit and one send); with
// it off, one frame each. Every key goes out exactly once either way.
struct BurstCase {
  std::string name;
  uint64_t merge_limit;
  bool fewer_frames;
  HandOver hand_over = HandOver::kTaskEach;
};

class SendBurstTest : public SendTaskTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(SendBurstTest, SmallSendsMergeUnderTheLimit) {
  const BurstCase& c = GetParam();
  PipelineOptions options = PipelineOptions::from_settings();
  options.merge_limit = c.merge_limit;
  // Takes the place of the manager made in the constructor, before any send has used it, so the
  // limit of this case holds for the whole burst.
  manager = std::make_shared<SendPipelineManager>(loop, pool, transport, metrics, collect_reports(),
                                                   SharedString("me:1"), options);
  constexpr size_t kSends = 60;
  constexpr size_t kValueBytes = 100;
  std::vector<std::vector<std::string>> requests;
  for (size_t i = 0; i < kSends; ++i) {
    hold(str_cat("k-", i), {random_bytes(kValueBytes, i)});
    requests.push_back({str_cat("k-", i)});
  }
  start_sends(requests, c.hand_over);
  std::multiset<std::string> written;
  size_t frame_count = 0;
  EXPECT_TRUE(run_until([&] {
    std::lock_guard l(transport->shared->mu);
    written.clear();
    frame_count = transport->shared->frames.size();
    for (const auto& f : transport->shared->frames) {
      uint64_t logical = 0;
      for (size_t k = 0; k < f.keys.size(); ++k) {
        written.insert(f.keys[k].str());
        logical += f.headers[k].size() + kValueBytes;
      }
      if (c.merge_limit != 0) {
        // For a limit of 1000: the writer takes its last transfer while below 1000, and a gathered
        // transfer is itself below 1000 before its last send of about 106 bytes. The frame thus
        // stays under roughly 2106 bytes, and the check allows 2400.
        EXPECT_LT(logical, 2 * (c.merge_limit + 2 * kValueBytes));
      }
    }
    return written.size() >= kSends;
  }));
  EXPECT_EQ(written.size(), kSends);
  // A multiset keeps repeats, so a key sent twice in place of a lost one fails here even though
  // the total is right.
  for (size_t i = 0; i < kSends; ++i) EXPECT_EQ(written.count(str_cat("k-", i)), 1u);
  if (c.fewer_frames) {
    EXPECT_LT(frame_count, kSends / 2);
  } else {
    EXPECT_EQ(frame_count, kSends);
  }
  EXPECT_TRUE(reports().empty());
}

INSTANTIATE_TEST_SUITE_P(Limits, SendBurstTest,
                         ::testing::Values(BurstCase{"merging_on", 16 * MiB, true},
                                           BurstCase{"small_limit", 1000, true}, BurstCase{"merging_off", 0, false},
                                           BurstCase{"queued_merging_on", 16 * MiB, true, HandOver::kQueued},
                                           BurstCase{"queued_merging_off", 0, false, HandOver::kQueued}),
                         [](const auto& info) { return info.param.name; });


// Many multi-key requests to one peer at once, gathered in rounds: each
// request's found keys leave whole, in request order (memory first, then
// disk) and in one frame; a transfer passes the merge limit by at most its
// last request, and the writer merges whole transfers only below it; each request's missing keys are reported on their own; nothing
// is lost however few requests a round may take.
struct GatherCase {
  std::string name;
  uint64_t merge_limit;
  // The most requests one gathering round may take; those left over must go in a later round.
  size_t max_requests;
  HandOver hand_over = HandOver::kTaskEach;
};

class SendGatherTest : public SendTaskTest, public ::testing::WithParamInterface<GatherCase> {};

TEST_P(SendGatherTest, RequestsLeaveWholeAndInOrder) {
  const GatherCase& c = GetParam();
  PipelineOptions options = PipelineOptions::from_settings();
  options.merge_limit = c.merge_limit;
  options.max_gathered_requests = c.max_requests;
  manager = std::make_shared<SendPipelineManager>(loop, pool, transport, metrics, collect_reports(),
                                                   SharedString("me:1"), options);
  constexpr size_t kRequests = 40;
  std::vector<std::vector<std::string>> requests;
  std::vector<std::vector<std::string>> expected;  // each request's keys as sent
  std::map<std::string, uint64_t> logical;          // each request's logical bytes by its first key
  for (size_t i = 0; i < kRequests; ++i) {
    const std::string a = str_cat("r", i, "-a");
    const std::string b = str_cat("r", i, "-b");
    const std::string d = str_cat("r", i, "-d");
    // Sizes run from 50 to 272 bytes, so with a small limit the cuts between transfers fall at
    // varying places.
    const size_t size = 50 + 37 * (i % 7);
    hold(a, {random_bytes(size, i)});
    std::vector<std::string> keys{a};
    std::vector<std::string> sent{a};
    uint64_t bytes = ("h:" + a).size() + size;
    if (i % 3 == 0) {
      keys.push_back(str_cat("r", i, "-gone"));
    }
    // The spilled key is put first in the request but is expected last on the wire. For request 9
    // the keys asked for are d, a and the missing one, and a, d are sent. Its logical size is 6 +
    // 124 for a and 6 + 30 for d, 166 bytes in all.
    if (i % 4 == 1) {
      spill(d, random_bytes(30, 1000 + i));
      keys.insert(keys.begin(), d);
      bytes += ("h:" + d).size() + 30;
    }
    if (i % 5 == 2) {
      hold(b, {compressible_bytes(200, i)});
      keys.push_back(b);
      sent.push_back(b);
      bytes += ("h:" + b).size() + 200;
    }
    if (i % 4 == 1) sent.push_back(d);
    // The in-memory key a is the first one sent in each request, so it can stand for the whole
    // request when the frames are cut up again.
    logical[sent.front()] = bytes;
    requests.push_back(keys);
    expected.push_back(sent);
  }
  start_sends(requests, c.hand_over);
  size_t total_keys = 0;
  for (const auto& e : expected) total_keys += e.size();
  std::vector<std::vector<std::string>> frames_keys;
  ASSERT_TRUE(run_until([&] {
    std::lock_guard l(transport->shared->mu);
    frames_keys.clear();
    size_t n = 0;
    for (const auto& f : transport->shared->frames) {
      frames_keys.push_back(texts(f.keys));
      n += f.keys.size();
    }
    return n >= total_keys;
  }));
  // Cut each frame back into requests by their first keys.
  std::map<std::string, std::vector<std::string>> by_first;
  for (const auto& e : expected) by_first[e.front()] = e;
  std::set<std::string> seen;
  for (const auto& keys : frames_keys) {
    uint64_t before_last = 0;
    uint64_t bytes = 0;
    size_t requests_in_frame = 0;
    for (size_t k = 0; k < keys.size();) {
      auto it = by_first.find(keys[k]);
      ASSERT_NE(it, by_first.end()) << "a request split or out of order at " << keys[k];
      const auto& want = it->second;
      // Checked before the slice is taken: a request cut off by the end of the frame would
      // otherwise make the comparison run past the last key.
      ASSERT_LE(k + want.size(), keys.size()) << "request of " << keys[k] << " split across frames";
      EXPECT_EQ(std::vector<std::string>(keys.begin() + k, keys.begin() + k + want.size()), want);
      EXPECT_TRUE(seen.insert(keys[k]).second) << keys[k] << " sent twice";
      // Holds the bytes of the frame without its last request, as that request may carry a
      // transfer over the limit.
      before_last = bytes;
      bytes += logical[keys[k]];
      ++requests_in_frame;
      k += want.size();
    }
    if (c.merge_limit == 0) {
      EXPECT_EQ(requests_in_frame, 1u);
    } else {
      // The batch is below the limit when the writer takes its last transfer, and that transfer
      // without its last request is below it too. The two parts together stay under twice the
      // limit, 1400 bytes for a limit of 700.
      EXPECT_LT(before_last, 2 * c.merge_limit);
    }
  }
  EXPECT_EQ(seen.size(), kRequests);
  // One report per request that lacks a key, naming only that key.
  std::multiset<std::string> reported;
  for (const auto& r : reports()) {
    ASSERT_EQ(r.keys.size(), 1u);
    EXPECT_EQ(r.reason, "data not found on source worker");
    reported.insert(r.keys[0]);
  }
  // Every third request, from 0 to 39, asks for one absent key, which makes 14 reports. Comparing
  // multisets also catches a key that is reported twice.
  std::multiset<std::string> missing;
  for (size_t i = 0; i < kRequests; i += 3) missing.insert(str_cat("r", i, "-gone"));
  EXPECT_EQ(reported, missing);
  EXPECT_TRUE(run_until([&] { return metrics->send_keys.load() == total_keys; }));
  expect_transfer_gauges_idle();
}

// 256 is more than the 40 requests of a burst, so in those rows the count does not end a round and
// the merge limit alone can cut it. The rows with 1 and 3 make rounds end while requests still
// wait, which must neither lose them nor leave them without a gatherer.
INSTANTIATE_TEST_SUITE_P(
    Rounds, SendGatherTest,
    ::testing::Values(GatherCase{"default_limit", 16 * MiB, 256}, GatherCase{"small_limit", 700, 256},
                      GatherCase{"one_request_per_round", 16 * MiB, 1}, GatherCase{"three_per_round", 2000, 3},
                      GatherCase{"merging_off", 0, 256},
                      GatherCase{"queued_small_limit", 700, 256, HandOver::kQueued},
                      GatherCase{"queued_three_per_round", 2000, 3, HandOver::kQueued},
                      GatherCase{"queued_merging_off", 0, 256, HandOver::kQueued}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lorvik::worker::testing
