#include "comm/tcp.h"

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "comm/stream_internal.h"
#include "comm/tcp_internal.h"
#include "core/util/env.h"
#include "core/util/text.h"

namespace lorvik::comm {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kWriteStepBytes = size_t{1} << 20;
// A read takes at most this much of a large body at once (the last step up
// to twice this). On loopback a 1 MiB value read in one system call ran at
// about two thirds of the rate of the same bytes read in 128 KiB steps, for
// more CPU: the socket's queue drains, and the sender's window reopens, a
// step at a time instead of after the whole copy. A step's bytes are also
// still in this core's cache right after it, for a checksum taken on
// arrival (RawCrcOnArrival).
constexpr size_t kReadStepBytes = size_t{128} << 10;

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::make_shared<tcp::socket>(std::move(socket))) {
    error_code ignored;
    socket_->set_option(tcp::no_delay(true), ignored);
    // For write_now: a write that would block returns at once.
    socket_->non_blocking(true, ignored);
  }

  Task<std::pair<error_code, size_t>> read_some(std::span<uint8_t> dst) override {
    // The reactor already tries the read at once before it waits.
    auto [ec, n] = co_await socket_->async_read_some(asio::buffer(dst.data(), dst.size()), use_tuple);
    co_return std::pair{ec, n};
  }

  Task<std::pair<error_code, size_t>> read_some_then(std::span<uint8_t> dst, std::span<uint8_t> ahead) override {
    // Populated over the whole rest of the body, as far as bytes are queued,
    // so later steps find their pages known present and ask nothing.
    const size_t step = dst.size() >= 2 * kReadStepBytes ? kReadStepBytes : dst.size();
    tcp_detail::populate_arrived(socket_->native_handle(), dst, step, present_, &ahead_);
    if (step < dst.size()) {
      dst = dst.first(step);
      ahead = {};  // what follows the body comes with its last step
    }
    const std::array<asio::mutable_buffer, 2> pieces{asio::buffer(dst.data(), dst.size()),
                                                     asio::buffer(ahead.data(), ahead.size())};
    auto [ec, n] = co_await socket_->async_read_some(pieces, use_tuple);
    co_return std::pair{ec, n};
  }

  Task<std::pair<error_code, size_t>> write_all(std::span<const asio::const_buffer> buffers) override {
    // Up to a mebibyte per system call: with Asio's default of 64 KiB a
    // 64 MiB frame cost a thousand wake-ups of this loop and of the reader,
    // and a quarter or more of the bulk throughput on loopback.
    auto step = [](const error_code& e, size_t) -> size_t { return e ? 0 : kWriteStepBytes; };
    auto [ec, n] = co_await asio::async_write(*socket_, buffers, step, use_tuple);
    co_return std::pair{ec, n};
  }

  size_t write_now(std::span<const asio::const_buffer> buffers, error_code& ec) override {
    return asio::write(*socket_, buffers, asio::transfer_all(), ec);
  }

  void end_body() override { ahead_.settle(); }

  void interrupt_reads() override {
    // Shutting the receive side wakes a blocked read with end-of-stream and
    // leaves a write in progress alone.
    asio::post(socket_->get_executor(), [socket = socket_] {
      error_code ignored;
      socket->shutdown(tcp::socket::shutdown_receive, ignored);
    });
  }

  void shutdown() override {
    error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
  }

  asio::any_io_executor executor() const override { return socket_->get_executor(); }

 private:
  std::shared_ptr<tcp::socket> socket_;
  tcp_detail::KnownPresent present_;  // of the body being read; reads are serialised
  tcp_detail::PagePopulator ahead_;
};

class TcpListenerWrapper final : public Listener {
 public:
  TcpListenerWrapper(tcp::acceptor acceptor, std::string address)
      : acceptor_(std::move(acceptor)), address_(std::move(address)) {}

  Task<CommResult<std::unique_ptr<Comm>>> accept() override {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec) co_return CommError::io(stream_error_text(ec));
    co_return make_stream_comm(std::make_unique<TcpStream>(std::move(socket)));
  }

  std::string_view address() const override { return address_; }

 private:
  tcp::acceptor acceptor_;
  std::string address_;
};

}  // namespace

Task<CommResult<std::unique_ptr<Listener>>> TcpTransport::listen(std::string_view address) const {
  auto endpoints = co_await tcp_detail::resolve(address);
  if (!endpoints.ok()) co_return std::move(endpoints).error();
  auto bound = co_await tcp_detail::bind_first(*endpoints);
  if (!bound.ok()) co_return std::move(bound).error();
  co_return std::unique_ptr<Listener>(
      std::make_unique<TcpListenerWrapper>(std::move(bound->acceptor), std::move(bound->address)));
}

Task<CommResult<std::unique_ptr<Comm>>> TcpTransport::connect(std::string_view address) const {
  auto endpoints = co_await tcp_detail::resolve(address);
  if (!endpoints.ok()) co_return std::move(endpoints).error();
  auto socket = co_await tcp_detail::connect_first(*endpoints);
  if (!socket.ok()) co_return std::move(socket).error();
  co_return make_stream_comm(std::make_unique<TcpStream>(std::move(socket).value()));
}

namespace tcp_detail {

PageRange arrived_pages(uintptr_t dst, size_t dst_size, size_t arrived, size_t page) {
  const uintptr_t mask = page - 1;
  const uintptr_t end = dst + std::min(dst_size, arrived);
  const uintptr_t first = (dst + mask) & ~mask;
  const uintptr_t last = end & ~mask;
  if (last <= first) return {};
  return PageRange{first, static_cast<size_t>(last - first)};
}

bool last_page_present(PageRange range, size_t page) {
  unsigned char present = 0;
  void* last = reinterpret_cast<void*>(range.begin + range.length - page);
  return ::mincore(last, page, &present) == 0 && (present & 1) != 0;
}

void populate_arrived(int fd, std::span<uint8_t> dst, size_t reads, KnownPresent& known, PagePopulator* ahead) {
#ifdef MADV_POPULATE_WRITE
  // A received body lands in memory this process has not touched yet (a
  // fresh mapping): the socket copy would take a page fault every 4 KiB,
  // which on a virtual machine made a first receipt of 1 MiB values run at
  // about half the rate of a receipt into reused pages. Making the pages
  // present first, in one call, costs less than the faults. Only what is
  // already queued on the socket is populated, so a length read off the
  // wire commits nothing before its bytes arrive.
  static std::atomic<bool> unsupported{false};
  if (dst.empty() || unsupported.load(std::memory_order_relaxed)) return;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(dst.data());
  // A read that starts inside the known pages continues the same body (its
  // reads go front to back); any other starts afresh. (A new body that a
  // fresh mapping put where the last one was is only faulted in by the
  // copy, as without the populate.)
  const bool continues = known.begin <= begin && begin <= known.end && known.end != 0;
  if (!continues) known = KnownPresent{};
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Where this read's bytes end, rounded up to its last page.
  const uintptr_t step_end = (begin + std::min(reads, dst.size()) + page - 1) & ~uintptr_t{page - 1};
  if (continues && begin + std::min(reads, dst.size()) <= known.end) {
    if (ahead != nullptr) ahead->skip_to(step_end);
    return;
  }
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0) return;
  PageRange range = arrived_pages(begin, dst.size(), static_cast<size_t>(queued), page);
  if (continues && range.length != 0 && range.begin < known.end) {
    const uintptr_t end = range.begin + range.length;
    range = end > known.end ? PageRange{known.end, static_cast<size_t>(end - known.end)} : PageRange{};
  }
  if (range.length == 0) return;
  // A body read into a reused mapping finds its pages present: asked to
  // populate them anyway, the kernel walked every page of every read, about
  // an eighth of the receiving loop's time on 1 MiB values.
  if (!last_page_present(range, page)) {
    PageRange now = range;
    if (ahead != nullptr) {
      const uintptr_t end = range.begin + range.length;
      const uintptr_t cut = std::clamp(step_end, range.begin, end);
      now.length = static_cast<size_t>(cut - range.begin);
      if (cut < end) ahead->post(cut, end, !continues);
    }
    // Any failure leaves the pages to the copy, as before; a kernel without
    // the call (before 5.14) is not asked again.
    if (now.length != 0 && ::madvise(reinterpret_cast<void*>(now.begin), now.length, MADV_POPULATE_WRITE) != 0) {
      if (errno == EINVAL) unsupported.store(true, std::memory_order_relaxed);
      return;
    }
  }
  known = KnownPresent{continues ? known.begin : range.begin, range.begin + range.length};
#else
  (void)fd;
  (void)dst;
  (void)reads;
  (void)known;
  (void)ahead;
#endif
}

// ---- PagePopulator ---------------------------------------------------------

namespace {

// The populate calls of one piece: a settle waits for one at most.
constexpr size_t kPopulatePieceBytes = size_t{512} << 10;

// The thread every PagePopulator's pages are populated on, and the lock
// that guards every populator's State.
class PopulateThread {
 public:
  static PopulateThread& get() {
    // Never destroyed: a stream may settle during the process's exit.
    static PopulateThread* shared = [] {
      auto* t = new PopulateThread();
      started.store(true, std::memory_order_release);
      return t;
    }();
    return *shared;
  }
  // Whether get() has run: before, no populator has posted anything, and
  // one that settles or is asked if it is busy starts no thread.
  static inline std::atomic<bool> started{false};

  std::mutex mu;
  std::condition_variable idle;  // a piece has been populated

  // Queues `state` unless it is queued already. Under `mu`.
  void wake(const std::shared_ptr<PagePopulator::State>& state);

 private:
  PopulateThread() { std::thread([this] { run(); }).detach(); }
  [[noreturn]] void run();

  std::condition_variable work_;
  std::deque<std::shared_ptr<PagePopulator::State>> queue_;  // guarded by mu
};

}  // namespace

// Guarded by PopulateThread::mu. Pages [next, end) wait.
struct PagePopulator::State {
  uintptr_t next = 0;
  uintptr_t end = 0;
  bool queued = false;
  bool working = false;  // a piece is being populated
};

void PopulateThread::wake(const std::shared_ptr<PagePopulator::State>& state) {
  if (state->queued || state->next >= state->end) return;
  state->queued = true;
  queue_.push_back(state);
  work_.notify_one();
}

void PopulateThread::run() {
  std::unique_lock lock(mu);
  for (;;) {
    work_.wait(lock, [&] { return !queue_.empty(); });
    std::shared_ptr<PagePopulator::State> state = std::move(queue_.front());
    queue_.pop_front();
    state->queued = false;
    if (state->next >= state->end) continue;
    const uintptr_t from = state->next;
    const size_t n = static_cast<size_t>(std::min<uintptr_t>(state->end - from, kPopulatePieceBytes));
    state->next = from + n;
    state->working = true;
    lock.unlock();
#ifdef MADV_POPULATE_WRITE
    // A failure leaves the pages to the reader's copy.
    (void)::madvise(reinterpret_cast<void*>(from), n, MADV_POPULATE_WRITE);
#endif
    lock.lock();
    state->working = false;
    idle.notify_all();
    // Behind the other streams' pieces: one large body does not hold them up.
    wake(state);
  }
}

PagePopulator::PagePopulator() : state_(std::make_shared<State>()) {}

PagePopulator::~PagePopulator() { settle(); }

void PagePopulator::post(uintptr_t begin, uintptr_t end, bool fresh) {
  PopulateThread* thread = nullptr;
  try {
    thread = &PopulateThread::get();
  } catch (const std::exception&) {
    return;  // no thread to be had: the pages are left to the reader's copy
  }
  PopulateThread& t = *thread;
  std::lock_guard lock(t.mu);
  State& s = *state_;
  if (fresh || s.next >= s.end) {
    s.next = begin;
    s.end = end;
  } else {
    s.next = std::max(s.next, begin);
    s.end = std::max(s.end, end);
  }
  t.wake(state_);
}

void PagePopulator::skip_to(uintptr_t at) {
  PopulateThread& t = PopulateThread::get();
  std::lock_guard lock(t.mu);
  state_->next = std::max(state_->next, at);
}

void PagePopulator::settle() {
  if (!PopulateThread::started.load(std::memory_order_acquire)) return;
  PopulateThread& t = PopulateThread::get();
  std::unique_lock lock(t.mu);
  state_->next = state_->end = 0;
  t.idle.wait(lock, [&] { return !state_->working; });
}

bool PagePopulator::busy() const {
  if (!PopulateThread::started.load(std::memory_order_acquire)) return false;
  PopulateThread& t = PopulateThread::get();
  std::lock_guard lock(t.mu);
  return state_->working || state_->next < state_->end;
}

std::string render(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return str_cat("[", ep.address().to_string(), "]:", ep.port());
  return str_cat(ep.address().to_string(), ":", ep.port());
}

std::optional<std::pair<std::string, uint16_t>> split_address(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  auto port = env::parse_int<uint16_t>(address.substr(colon + 1));
  if (!port.ok()) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), *port};
}

Task<CommResult<std::vector<tcp::endpoint>>> resolve(std::string host, uint16_t port) {
  // A literal address needs no resolver.
  error_code literal_ec;
  auto literal = asio::ip::make_address(host, literal_ec);
  if (!literal_ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, use_tuple);
  if (ec) co_return CommError::io(std::string(kUnresolved));
  std::vector<tcp::endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  if (out.empty()) co_return CommError::io(std::string(kUnresolved));
  co_return out;
}

Task<CommResult<std::vector<tcp::endpoint>>> resolve(std::string_view address) {
  auto parts = split_address(address);
  if (!parts) co_return CommError::io("invalid socket address");
  // Named first: GCC 12 destroys temporaries inside a co_await expression twice.
  auto lookup = resolve(std::move(parts->first), parts->second);
  co_return co_await std::move(lookup);
}

Task<CommResult<Bound>> bind_first(const std::vector<tcp::endpoint>& endpoints) {
  auto ex = co_await asio::this_coro::executor;
  error_code last;
  for (const tcp::endpoint& ep : endpoints) {
    tcp::acceptor acceptor(ex);
    error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      continue;
    }
    auto local = acceptor.local_endpoint(ec);
    if (ec) co_return CommError::io(stream_error_text(ec));
    co_return Bound{std::move(acceptor), render(local)};
  }
  co_return CommError::io(stream_error_text(last));
}

Task<CommResult<tcp::socket>> connect_first(const std::vector<tcp::endpoint>& endpoints) {
  auto ex = co_await asio::this_coro::executor;
  error_code last;
  for (const tcp::endpoint& ep : endpoints) {
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(ep, use_tuple);
    if (ec) {
      last = ec;
      continue;
    }
    co_return socket;
  }
  co_return CommError::io(stream_error_text(last));
}

}  // namespace tcp_detail

}  // namespace lorvik::comm
