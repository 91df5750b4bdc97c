// The TCP transport on 127.0.0.1 with system-chosen ports: listen and
// connect, the errors they report, and frames in both directions.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "comm/stream.h"
#include "comm/tcp.h"
#include "comm/tcp_internal.h"
#include "core/util/text.h"
#include "comm_test_util.h"

namespace lorvik::comm {
namespace {

using namespace testing;

class TcpTest : public ::testing::Test {
 protected:
  runtime::EventLoop loop;
  TcpTransport transport;

  std::unique_ptr<Listener> listen(const std::string& address = "127.0.0.1:0") {
    auto l = run(loop, transport.listen(address));
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().to_string());
    return std::move(l).value();
  }
  // One value of `bytes` sent from `client` in a data transfer and received
  // by `server`: the bytes it arrives with ("" on a failure). With
  // `queue_first`, the sender fills the socket buffers before the read starts.
  std::string send_and_receive(Comm& client, Comm& server, const std::string& bytes, bool queue_first) {
    SerializedValue v;
    v.buffers.emplace_back(bytes.begin(), bytes.end());
    WorkerMessage::ReceiveData rd;
    rd.keys.emplace_back("k", std::move(v), 0);
    rd.from_worker = "a";
    auto sending = start(loop, client.send(Message::ToWorker{"b", WorkerMessage(std::move(rd))}));
    if (queue_first) {
      loop.run_for(std::chrono::milliseconds(50));
      loop.restart();
    }
    auto got = run(loop, server.recv());
    run_until(loop, [&] { return sending.done(); });
    EXPECT_TRUE(sending.value().ok());
    EXPECT_TRUE(got.ok()) << got.error().to_string();
    if (!got.ok()) return {};
    const auto& buf =
        std::get<1>(std::get<WorkerMessage::ReceiveData>(std::get<Message::ToWorker>(*got).msg).keys[0]).buffers[0];
    return std::string(buf.begin(), buf.end());
  }
  std::pair<std::unique_ptr<Comm>, std::unique_ptr<Comm>> connect(Listener& listener) {
    auto accepted = start(loop, listener.accept());
    auto dialled = run(loop, transport.connect(listener.address()));
    EXPECT_TRUE(dialled.ok());
    run_until(loop, [&] { return accepted.done(); });
    EXPECT_TRUE(accepted.value().ok());
    return {std::move(dialled).value(), std::move(accepted.value()).value()};
  }
};

TEST_F(TcpTest, ListenReportsTheChosenPort) {
  EXPECT_EQ(transport.new_address(), "127.0.0.1:0");
  auto listener = listen();
  const std::string address(listener->address());
  ASSERT_TRUE(address.starts_with("127.0.0.1:"));
  EXPECT_NE(address, "127.0.0.1:0");
}

TEST_F(TcpTest, FramesTravelBothWays) {
  auto listener = listen();
  auto [client, server] = connect(*listener);
  ASSERT_TRUE(run(loop, client->send(register_worker("tcp://w:1"))).ok());
  ASSERT_TRUE(run(loop, client->send(sized_message(50000))).ok());
  std::vector<Message> batch;
  for (int i = 0; i < 20; ++i) batch.push_back(client_closed(std::to_string(i)));
  ASSERT_TRUE(run(loop, client->send_batch(std::move(batch))).ok());

  size_t received = 0;
  std::vector<Message> all;
  while (received < 22) {
    auto got = run(loop, server->recv_batch(100));
    ASSERT_TRUE(got.ok());
    received += got->size();
    for (auto& m : *got) all.push_back(std::move(m));
  }
  EXPECT_EQ(encoded(all[0]), encoded(register_worker("tcp://w:1")));
  EXPECT_EQ(encoded(all[1]), encoded(sized_message(50000)));
  EXPECT_EQ(encoded(all[21]), encoded(client_closed("19")));

  ASSERT_TRUE(run(loop, server->send(client_closed("reply"))).ok());
  auto reply = run(loop, client->recv());
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(encoded(*reply), encoded(client_closed("reply")));
}

// Several tasks writing to one connection at once (a peer's sender and its
// reply tasks): frames larger than the socket buffer suspend their writer
// mid-frame, and another writer must not slip bytes in between.
TEST_F(TcpTest, ConcurrentWritersNeverInterleaveFrames) {
  auto listener = listen();
  auto [client, server] = connect(*listener);
  constexpr int kWriters = 4, kEach = 6;
  constexpr size_t kBody = 300'000;
  auto text = [&](int w, int i) { return std::string(kBody, static_cast<char>('a' + w)) + "-" + std::to_string(i); };
  // Each writer sends its frames one after another, half of them through
  // send_batch; the writers run side by side.
  auto writer = [&](int w) -> Task<CommStatus> {
    for (int i = 0; i < kEach; ++i) {
      CommStatus sent;
      if (w % 2 == 0) {
        sent = co_await client->send(client_closed(text(w, i)));
      } else {
        std::vector<Message> one;
        one.push_back(client_closed(text(w, i)));
        sent = co_await client->send_batch(std::move(one));
      }
      if (!sent.ok()) co_return sent;
    }
    co_return CommStatus{};
  };
  std::vector<Pending<CommStatus>> sends;
  for (int w = 0; w < kWriters; ++w) sends.push_back(start(loop, writer(w)));
  std::vector<int> next(kWriters, 0);
  int received = 0;
  while (received < kWriters * kEach) {
    auto got = run(loop, server->recv_batch(100));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    for (const Message& m : *got) {
      const auto& closed = std::get<SchedulerMessage::ClientClosed>(std::get<Message::ToScheduler>(m).msg);
      const std::string body(closed.client.view());
      ASSERT_GT(body.size(), kBody);
      const int w = body[0] - 'a';
      ASSERT_TRUE(w >= 0 && w < kWriters);
      ASSERT_EQ(body.find_first_not_of(body[0]), kBody) << "frame of writer " << w << " holds foreign bytes";
      EXPECT_EQ(body, text(w, next[w])) << "writer " << w << " out of order";
      ++next[w];
      ++received;
    }
  }
  run_until(loop, [&] { return std::all_of(sends.begin(), sends.end(), [](auto& p) { return p.done(); }); });
  for (auto& p : sends) EXPECT_TRUE(p.value().ok());
}

TEST_F(TcpTest, LargeTransferFrameGoesPastTheReadBuffer) {
  auto listener = listen();
  auto [client, server] = connect(*listener);
  std::string big(3 * kReadBufferSize + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
  EXPECT_TRUE(send_and_receive(*client, *server, big, false) == big);
}

// A body whose bytes are already queued when its read starts has those
// pages made present first; the bytes arrive as sent, whether the whole body
// was queued or only its start.
TEST_F(TcpTest, ABodyQueuedBeforeItsReadArrivesIntact) {
  for (const size_t size : {size_t{300} << 10, (size_t{2} << 20) + 4097}) {
    SCOPED_TRACE(size);
    auto listener = listen();
    auto [client, server] = connect(*listener);
    // Incompressible, so the body goes as it is.
    std::mt19937_64 noise(size);
    std::string big(size, '\0');
    for (char& ch : big) ch = static_cast<char>(noise());
    EXPECT_TRUE(send_and_receive(*client, *server, big, true) == big);
  }
}

// Only whole pages inside the destination, and only as far as the bytes
// that have arrived, are populated.
struct PagesCase {
  const char* name;
  uintptr_t dst;
  size_t size;
  size_t arrived;
  uintptr_t begin;  // expected; 0 with length 0 for none
  size_t length;
};

class ArrivedPagesTest : public ::testing::TestWithParam<PagesCase> {};

TEST_P(ArrivedPagesTest, CoversTheWholePagesOfTheArrivedBytes) {
  const PagesCase& c = GetParam();
  const tcp_detail::PageRange r = tcp_detail::arrived_pages(c.dst, c.size, c.arrived, 4096);
  EXPECT_EQ(r.length, c.length);
  if (c.length != 0) {
    EXPECT_EQ(r.begin, c.begin);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArrivedPagesTest,
    ::testing::Values(
        PagesCase{"AlignedAllArrived", 0x10000, 0x3000, 0x3000, 0x10000, 0x3000},
        // More queued than this read takes: the rest belongs to what follows.
        PagesCase{"MoreQueuedThanTheRead", 0x10000, 0x3000, 0x9000, 0x10000, 0x3000},
        PagesCase{"PartOfThePagesArrived", 0x10000, 0x3000, 0x1fff, 0x10000, 0x1000},
        PagesCase{"LessThanAPageArrived", 0x10000, 0x3000, 0xfff, 0, 0},
        PagesCase{"NothingArrived", 0x10000, 0x3000, 0, 0, 0},
        // The partial pages at both ends stay with the copy.
        PagesCase{"UnalignedStartAndEnd", 0x10064, 0x3000, 0x3000, 0x11000, 0x2000},
        PagesCase{"InsideOnePage", 0x10010, 0xf00, 0xf00, 0, 0},
        PagesCase{"EmptyDestination", 0x10000, 0, 0x1000, 0, 0}),
    [](const auto& info) { return info.param.name; });

// A private anonymous mapping of `count` pages none of which is touched
// yet, unmapped when done.
struct FreshPages {
  explicit FreshPages(size_t count) : count(count) {
    void* map = ::mmap(nullptr, count * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map != MAP_FAILED) base = static_cast<uint8_t*>(map);
  }
  ~FreshPages() {
    if (base != nullptr) ::munmap(base, count * page);
  }
  FreshPages(const FreshPages&) = delete;
  FreshPages& operator=(const FreshPages&) = delete;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t count;
  uint8_t* base = nullptr;
};

// A connected socket pair with `queued` bytes waiting at its reading end
// (`reader`), room for `room` bytes either way; closed when done.
struct QueuedBytes {
  QueuedBytes(size_t queued, size_t room) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    int bytes = static_cast<int>(room);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    const std::vector<uint8_t> data(queued, 7);
    ok = queued == 0 || ::write(fds[0], data.data(), data.size()) == static_cast<ssize_t>(queued);
  }
  ~QueuedBytes() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  QueuedBytes(const QueuedBytes&) = delete;
  QueuedBytes& operator=(const QueuedBytes&) = delete;
  int reader() const { return fds[1]; }
  int fds[2] = {-1, -1};
  bool ok = false;
};

// Eight fresh pages for a populate test to read into.
class EightFreshPages {
 protected:
  static constexpr size_t kPages = 8;
  FreshPages map{kPages};
  const size_t page = map.page;
};

// Checks that exactly the pages [from, to) of `map` are present.
void expect_present_pages(const FreshPages& map, size_t from, size_t to) {
  std::vector<unsigned char> present(map.count);
  ASSERT_EQ(::mincore(map.base, map.count * map.page, present.data()), 0);
  for (size_t p = 0; p < map.count; ++p) {
    EXPECT_EQ((present[p] & 1) != 0, p >= from && p < to) << "page " << p;
  }
}

// The populate before a body read is skipped only when the range's last
// page is there: a fresh mapping, or one whose earlier pages alone were
// filled, is still populated.
struct PresentCase {
  const char* name;
  std::vector<size_t> touched;  // pages written before the check
  size_t first;                 // the range: these pages of the mapping
  size_t pages;
  bool present;
};

class LastPagePresentTest : public ::testing::TestWithParam<PresentCase> {};

TEST_P(LastPagePresentTest, AsksOnlyAboutTheLastPage) {
  const PresentCase& c = GetParam();
  FreshPages map(4);
  ASSERT_NE(map.base, nullptr);
  for (size_t p : c.touched) map.base[p * map.page] = 1;
  const tcp_detail::PageRange range{reinterpret_cast<uintptr_t>(map.base + c.first * map.page), c.pages * map.page};
  EXPECT_EQ(tcp_detail::last_page_present(range, map.page), c.present);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LastPagePresentTest,
    ::testing::Values(PresentCase{"FreshMapping", {}, 0, 4, false},
                      // A reused mapping: every page written before.
                      PresentCase{"EveryPageWritten", {0, 1, 2, 3}, 0, 4, true},
                      // An earlier read's populate covered the start only.
                      PresentCase{"OnlyTheStartWritten", {0, 1}, 0, 4, false},
                      PresentCase{"RangeInsideTheWrittenPages", {0, 1}, 0, 2, true},
                      PresentCase{"RangeStartsPastTheWrittenPages", {0, 1}, 2, 2, false}),
    [](const auto& info) { return info.param.name; });

// Before a body read, the pages the queued bytes will fill are populated and
// none past them: a body's declared length commits no memory ahead of its
// bytes.
struct PopulateCase {
  const char* name;
  size_t offset;        // where the destination starts in the mapping
  size_t queued;        // bytes waiting on the socket
  size_t present_from;  // the pages expected present afterwards: [from, to)
  size_t present_to;
};

class PopulateArrivedTest : public EightFreshPages, public ::testing::TestWithParam<PopulateCase> {};

TEST_P(PopulateArrivedTest, PopulatesOnlyThePagesOfTheArrivedBytes) {
  ASSERT_NE(map.base, nullptr);
  const PopulateCase& c = GetParam();
  const size_t scale = page / 4096;  // the rows are written for 4 KiB pages
  const size_t offset = c.offset * scale;
  QueuedBytes socket(c.queued * scale, kPages * page * 2);
  ASSERT_TRUE(socket.ok);
  const std::span<uint8_t> dst(map.base + offset, kPages * page - offset);
  tcp_detail::KnownPresent known;
  tcp_detail::populate_arrived(socket.reader(), dst, dst.size(), known);
  expect_present_pages(map, c.present_from, c.present_to);
}

// Handed a populator, a read populates its own pages and the populator's
// thread the rest of the arrived ones: once it is done, the same pages are
// present as without it, and none past the arrived bytes.
TEST_P(PopulateArrivedTest, APopulatorMakesTheSamePagesPresent) {
  ASSERT_NE(map.base, nullptr);
  const PopulateCase& c = GetParam();
  const size_t scale = page / 4096;
  const size_t offset = c.offset * scale;
  QueuedBytes socket(c.queued * scale, kPages * page * 2);
  ASSERT_TRUE(socket.ok);
  const std::span<uint8_t> dst(map.base + offset, kPages * page - offset);
  tcp_detail::KnownPresent known;
  tcp_detail::PagePopulator ahead;
  tcp_detail::populate_arrived(socket.reader(), dst, page, known, &ahead);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ahead.busy() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(ahead.busy());
  expect_present_pages(map, c.present_from, c.present_to);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PopulateArrivedTest,
    ::testing::Values(
        // More queued than the destination takes: only its own pages.
        PopulateCase{"AllQueued", 0, 8 * 4096 + 10, 0, 8},
        PopulateCase{"PartQueued", 0, 3 * 4096 + 100, 0, 3},
        // The partial pages at both ends are left to the copy.
        PopulateCase{"UnalignedStart", 100, 3 * 4096, 1, 3},
        PopulateCase{"LessThanAPageQueued", 0, 100, 0, 0},
        PopulateCase{"NothingQueued", 0, 0, 0, 0}),
    [](const auto& info) { return info.param.name; });

// Later reads of the same body ask nothing about pages an earlier one made
// present: the known pages (here claimed without being written, so a skip
// shows as a page left absent) are passed over, and a read starting outside
// them forgets them.
struct KnownCase {
  const char* name;
  size_t known_from;  // the known pages, [from, to) of the mapping; to 0 for none
  size_t known_to;
  size_t dst_from;     // the read's destination: from this page to the end
  size_t reads;        // pages the read takes at most
  size_t queued;       // pages' worth of bytes waiting on the socket
  size_t present_from;  // pages expected present afterwards: [from, to)
  size_t present_to;
  size_t known_after_from;  // the known pages afterwards
  size_t known_after_to;
};

class PopulateKnownTest : public EightFreshPages, public ::testing::TestWithParam<KnownCase> {};

TEST_P(PopulateKnownTest, SkipsThePagesKnownPresent) {
  ASSERT_NE(map.base, nullptr);
  const KnownCase& c = GetParam();
  auto at = [&](size_t p) { return reinterpret_cast<uintptr_t>(map.base + p * page); };
  QueuedBytes socket(c.queued * page, kPages * page * 2);
  ASSERT_TRUE(socket.ok);
  tcp_detail::KnownPresent known;
  if (c.known_to != 0) known = {at(c.known_from), at(c.known_to)};
  const std::span<uint8_t> dst(map.base + c.dst_from * page, (kPages - c.dst_from) * page);
  tcp_detail::populate_arrived(socket.reader(), dst, c.reads * page, known);
  expect_present_pages(map, c.present_from, c.present_to);
  if (c.known_after_to == 0) {
    EXPECT_EQ(known.end, 0u);
  } else {
    EXPECT_EQ(known.begin, at(c.known_after_from));
    EXPECT_EQ(known.end, at(c.known_after_to));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PopulateKnownTest,
    ::testing::Values(
        KnownCase{"NothingKnown", 0, 0, 0, 8, 3, 0, 3, 0, 3},
        // The next step of the body: only the pages past the known ones.
        KnownCase{"ContinuesPastTheKnownPages", 0, 3, 1, 7, 5, 3, 6, 0, 6},
        KnownCase{"StartsWhereTheKnownPagesEnd", 0, 3, 3, 1, 2, 3, 5, 0, 5},
        // Every page of the destination known: nothing asked, nothing changed.
        KnownCase{"AllKnown", 0, 8, 2, 6, 6, 0, 0, 0, 8},
        // The pages this read fills are known: nothing asked yet, though
        // more has arrived.
        KnownCase{"StepInsideTheKnownPages", 0, 3, 1, 2, 6, 0, 0, 0, 3},
        // Only known pages have arrived yet.
        KnownCase{"ArrivedWithinTheKnownPages", 0, 5, 1, 7, 2, 0, 0, 0, 5},
        // Another body: what was known is forgotten.
        KnownCase{"StartsBeforeTheKnownPages", 4, 8, 0, 8, 3, 0, 3, 0, 3},
        KnownCase{"StartsPastTheKnownPages", 0, 2, 4, 4, 3, 4, 7, 4, 7},
        KnownCase{"NothingQueuedForAnotherBody", 0, 2, 4, 4, 0, 0, 0, 0, 0}),
    [](const auto& info) { return info.param.name; });

// A settle drops the pages still waiting and returns only once no piece is
// being populated: the memory may be unmapped right after, and nothing
// appears in it later. Several populators share the thread.
TEST(PagePopulatorTest, SettleLeavesNothingRunningOrWaiting) {
  constexpr size_t kCount = 4096;  // 16 MiB of 4 KiB pages: many pieces
  std::vector<std::unique_ptr<FreshPages>> maps;
  std::vector<std::unique_ptr<tcp_detail::PagePopulator>> populators;
  for (int i = 0; i < 3; ++i) {
    maps.push_back(std::make_unique<FreshPages>(kCount));
    ASSERT_NE(maps.back()->base, nullptr);
    populators.push_back(std::make_unique<tcp_detail::PagePopulator>());
    const auto begin = reinterpret_cast<uintptr_t>(maps.back()->base);
    populators.back()->post(begin, begin + kCount * maps.back()->page, /*fresh=*/true);
  }
  auto present = [](const FreshPages& m) {
    std::vector<unsigned char> bits(m.count);
    EXPECT_EQ(::mincore(m.base, m.count * m.page, bits.data()), 0);
    return std::count_if(bits.begin(), bits.end(), [](unsigned char b) { return (b & 1) != 0; });
  };
  for (size_t i = 0; i < maps.size(); ++i) {
    populators[i]->settle();
    EXPECT_FALSE(populators[i]->busy());
    const auto settled = present(*maps[i]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(present(*maps[i]), settled) << "populator " << i;
    maps[i].reset();  // unmapped while the others' pages may still be populated
  }
}

// Bodies much larger than one read's step, back to back in one frame, and a
// frame behind them, queued before the reads start: the steps cut each body
// anywhere, and the bytes past a body's end still reach what follows it.
TEST_F(TcpTest, StepsOfLargeBodiesLeaveWhatFollowsIntact) {
  auto listener = listen();
  auto [client, server] = connect(*listener);
  std::mt19937_64 noise(5);
  auto frame_of = [&](const std::vector<size_t>& sizes, std::vector<std::string>& values) {
    WorkerMessage::ReceiveData rd;
    for (size_t size : sizes) {
      std::string v(size, '\0');
      for (char& ch : v) ch = static_cast<char>(noise());
      SerializedValue sv;
      sv.buffers.emplace_back(v.begin(), v.end());
      rd.keys.emplace_back(str_cat("k", values.size()), std::move(sv), 0);
      values.push_back(std::move(v));
    }
    rd.from_worker = "a";
    return Message::ToWorker{"b", WorkerMessage(std::move(rd))};
  };
  std::vector<std::string> first;
  std::vector<std::string> second;
  auto sending_first =
      start(loop, client->send(frame_of({(size_t{1} << 20) + 3, size_t{256} << 10, (size_t{256} << 10) - 1}, first)));
  auto sending_second = start(loop, client->send(frame_of({100}, second)));
  loop.run_for(std::chrono::milliseconds(50));
  loop.restart();
  // The two sends compress apart, so either frame may go out first.
  std::vector<size_t> counts;
  for (int f = 0; f < 2; ++f) {
    auto got = run(loop, server->recv());
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    const auto& keys = std::get<WorkerMessage::ReceiveData>(std::get<Message::ToWorker>(*got).msg).keys;
    counts.push_back(keys.size());
    const std::vector<std::string>* values = keys.size() == first.size() ? &first : &second;
    ASSERT_EQ(keys.size(), values->size());
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto& buf = std::get<1>(keys[i]).buffers[0];
      EXPECT_TRUE(std::string(buf.begin(), buf.end()) == (*values)[i]) << "value " << i;
    }
  }
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<size_t>{second.size(), first.size()}));
  run_until(loop, [&] { return sending_first.done() && sending_second.done(); });
  EXPECT_TRUE(sending_first.value().ok());
  EXPECT_TRUE(sending_second.value().ok());
}

TEST_F(TcpTest, ListenOnABoundAddressFails) {
  auto listener = listen();
  auto again = run(loop, transport.listen(listener->address()));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, CommError::Kind::Io);
  EXPECT_TRUE(again.error().what().starts_with("io error: Address already in use")) << again.error().what();
}

TEST_F(TcpTest, ConnectWhereNothingListensIsRefused) {
  std::string address;
  {
    auto listener = listen();
    address = listener->address();
  }
  auto c = run(loop, transport.connect(address));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().what().starts_with("io error: Connection refused")) << c.error().what();
}

TEST_F(TcpTest, UnresolvableOrMalformedAddresses) {
  auto c = run(loop, transport.connect("no-such-host.invalid:80"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().to_string(), "io error: could not resolve to any address");
  auto bad = run(loop, transport.connect("127.0.0.1"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, CommError::Kind::Io);
}

TEST_F(TcpTest, Ipv6LiteralAddressRendersInBrackets) {
  auto l = run(loop, transport.listen("[::1]:0"));
  if (!l.ok()) GTEST_SKIP() << "no IPv6 loopback: " << l.error().to_string();
  const std::string address((*l)->address());
  EXPECT_TRUE(address.starts_with("[::1]:")) << address;
  auto [client, server] = connect(**l);
  ASSERT_TRUE(run(loop, client->send(client_closed("v6"))).ok());
  EXPECT_TRUE(run(loop, server->recv()).ok());
}

TEST_F(TcpTest, PeerClosingBetweenFramesGivesEarlyEof) {
  auto listener = listen();
  auto [client, server] = connect(*listener);
  auto waiting = start(loop, server->recv());
  run_ready(loop);
  EXPECT_FALSE(waiting.done());
  client->close();
  client.reset();
  run_until(loop, [&] { return waiting.done(); });
  ASSERT_FALSE(waiting.value().ok());
  EXPECT_EQ(waiting.value().error(), CommError::io("early eof"));
}

TEST_F(TcpTest, CloseWakesABlockedReceive) {
  auto listener = listen();
  auto [client, server] = connect(*listener);
  auto waiting = start(loop, server->recv_batch(100));
  run_ready(loop);
  EXPECT_FALSE(waiting.done());
  server->close();
  run_until(loop, [&] { return waiting.done(); });
  EXPECT_EQ(waiting.value().error(), CommError::channel_closed());
  auto sent = run(loop, server->send(client_closed("late")));
  EXPECT_EQ(sent.error(), CommError::channel_closed());
}

// A connection belongs to the loop that opened it; a task on another loop
// (another thread) may still use it, its operations hopping to the home loop.
TEST(TcpThreadsTest, OperationsFromAnotherLoop) {
  runtime::EventLoop home;
  runtime::EventLoop other;
  TcpTransport transport;
  auto listener = std::move(run(home, transport.listen("127.0.0.1:0"))).value();
  auto accepted = start(home, listener->accept());
  auto client = std::move(run(home, transport.connect(listener->address()))).value();
  run_until(home, [&] { return accepted.done(); });
  auto server = std::move(accepted.value()).value();

  // Runs the home loop on its own thread; stopped and joined on every exit.
  struct HomeThread {
    runtime::EventLoop& loop;
    asio::executor_work_guard<asio::io_context::executor_type> guard{loop.context().get_executor()};
    std::thread thread{[this] { loop.run(); }};
    ~HomeThread() {
      guard.reset();
      loop.stop();
      thread.join();
    }
  } home_thread{home};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(run(other, client->send(client_closed(std::to_string(i)))).ok());
  }
  std::vector<Message> batch{client_closed("b1"), client_closed("b2")};
  ASSERT_TRUE(run(other, client->send_batch(std::move(batch))).ok());
  size_t got = 0;
  while (got < 52) {
    auto msgs = run(other, server->recv_batch(100));
    ASSERT_TRUE(msgs.ok());
    got += msgs->size();
  }
  ASSERT_TRUE(run(other, server->send(client_closed("back"))).ok());
  auto back = run(other, client->recv());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(encoded(*back), encoded(client_closed("back")));
}

}  // namespace
}  // namespace lorvik::comm
