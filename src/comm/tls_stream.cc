// The "tls://" byte stream: OpenSSL reads ciphertext from, and writes it to,
// buffers of this stream (a BIO of our own), and the stream moves them
// through the socket in large steps. Asio's TLS stream writes every record
// with a system call of its own (a 64 MiB frame took four thousand of them,
// and as many wake-ups of the reader) and reads the socket a record at a
// time; here a write seals up to a mebibyte of records before it writes them
// together (a large piece on the transfer pool, while the loop writes the
// step before), and a read takes what the socket holds, up to the buffer.
#include "comm/tls_stream_internal.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "comm/lock_internal.h"
#include "comm/stream_io_internal.h"

namespace lorvik::comm {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Ciphertext taken off the socket in one read, at most.
constexpr size_t kReadBufferBytes = size_t{256} << 10;
// Plaintext sealed before its records go to the socket together; the first
// step of a large write is smaller, so its bytes leave while the rest is sealed.
constexpr size_t kSealStepBytes = size_t{1} << 20;
constexpr size_t kFirstSealStepBytes = size_t{128} << 10;
// Socket writes of at most this much each: a larger one fills the socket
// buffer in one burst and stalls the reader behind it.
constexpr size_t kWriteStepBytes = size_t{1} << 20;
// A piece of a write at least this large is sealed on the transfer pool, a
// step at a time (the first one short), each step while the one before goes
// to the socket: the loop is left with the system calls. Smaller writes
// (messages) are sealed in place, where a pool hop would cost more.
constexpr size_t kSealOffLoopBytes = size_t{256} << 10;
constexpr size_t kOffLoopStepBytes = size_t{1} << 20;

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

}  // namespace

struct TlsByteStream::Parts {
  // Held around every use of the session and of in_begin/in_end and `out`,
  // which the session's BIO reaches: a pool thread may be sealing for the
  // writer while the loop opens records for the reader. Never held across
  // an await.
  std::mutex ssl_mu;
  std::shared_ptr<tcp::socket> socket;
  std::unique_ptr<SSL, SslFree> ssl;
  bool server = false;
  // Ciphertext read off the socket that OpenSSL has not taken yet:
  // in[in_begin, in_end). Allocated at the first read.
  std::unique_ptr<uint8_t[]> in;
  size_t in_begin = 0;
  size_t in_end = 0;
  // Ciphertext OpenSSL wrote (records, alerts, handshake messages) and the
  // socket has not taken yet. A write in flight reads `sending`, so that
  // records sealed meanwhile (by the reading side too) never move its bytes.
  std::vector<uint8_t> out;
  std::vector<uint8_t> sending;
  // Held by whoever hands `out` to the socket: one writer at a time.
  runtime::AsyncMutex write_lock;
  std::vector<uint8_t> joined;  // small plaintext pieces of the write in hand
};

namespace {

using Parts = TlsByteStream::Parts;

int bio_read(BIO* bio, char* buf, size_t len, size_t* taken) {
  auto* p = static_cast<Parts*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const size_t have = p->in_end - p->in_begin;
  if (have == 0) {
    BIO_set_retry_read(bio);
    *taken = 0;
    return 0;
  }
  const size_t n = std::min(len, have);
  std::memcpy(buf, p->in.get() + p->in_begin, n);
  p->in_begin += n;
  *taken = n;
  return 1;
}

int bio_write(BIO* bio, const char* buf, size_t len, size_t* written) {
  auto* p = static_cast<Parts*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const auto* bytes = reinterpret_cast<const uint8_t*>(buf);
  p->out.insert(p->out.end(), bytes, bytes + len);
  *written = len;
  return 1;
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
  auto* p = static_cast<Parts*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(p->in_end - p->in_begin);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(p->out.size());
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* bio_method() {
  // Built once and never freed: connections may outlive any owner of it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lorvik tls buffers");
    if (m == nullptr) return m;
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

// OpenSSL's verdict on a call is read off the thread's error queue, which must
// be empty before the call; emptying it costs more than looking at it.
void clear_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The error Asio's TLS engine reports for a failed OpenSSL call: the queued
// error in the SSL category, or an unspecified system error.
error_code ssl_failure(unsigned long queued) {
  if (queued == 0) return asio::ssl::error::unspecified_system_error;
  return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
}

// Hands `bytes` to the socket: at once as far as it takes them, the rest
// through the reactor in steps.
Task<error_code> send_all(tcp::socket& socket, std::span<const uint8_t> bytes) {
  error_code ec;
  size_t done = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (!ec && done == bytes.size()) co_return error_code();
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  auto step = [](const error_code& e, size_t) -> size_t { return e ? 0 : kWriteStepBytes; };
  auto [async_ec, n] =
      co_await asio::async_write(socket, asio::buffer(bytes.data() + done, bytes.size() - done), step, use_tuple);
  co_return async_ec;
}

size_t out_size(Parts& p) {
  std::lock_guard lock(p.ssl_mu);
  return p.out.size();
}

// Seals `n` bytes at `data` on the transfer pool. Not cancellable: the job
// reads the caller's bytes, so the caller waits until it is over.
Task<error_code> seal_off_loop(std::shared_ptr<Parts> parts, const uint8_t* data, size_t n) {
  auto job = [parts, data, n]() -> std::optional<unsigned long> {
    std::lock_guard lock(parts->ssl_mu);
    clear_errors();
    size_t done = 0;
    if (SSL_write_ex(parts->ssl.get(), data, n, &done) == 1 && done == n) return std::nullopt;
    return ERR_get_error();
  };
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple);
  auto [ec, result] = co_await stream_io::transfer_pool().async_run(std::move(job), token);
  if (ec) co_return ec;
  // The pool shut down before the job ran: nothing was sealed.
  if (!result.ok()) co_return asio::error::operation_aborted;
  if (result.value()) co_return ssl_failure(*result.value());
  co_return error_code();
}

// Moves what is sealed so far into `sending`; false when there is nothing.
// The caller holds write_lock.
bool take_out(Parts& p) {
  std::lock_guard lock(p.ssl_mu);
  if (p.out.empty()) return false;
  p.sending.clear();
  std::swap(p.sending, p.out);
  return true;
}

// Everything in `out` goes to the socket, also what is sealed while it goes.
// The caller holds write_lock.

Task<error_code> flush_out(Parts& p) {
  while (take_out(p)) {
    auto send = send_all(*p.socket, p.sending);
    if (error_code ec = co_await std::move(send)) co_return ec;
  }
  co_return error_code();
}

// More ciphertext from the socket into `in`; eof when the peer has finished.
Task<error_code> fill_in(Parts& p) {
  size_t end = 0;
  {
    // The socket fills only the room past in_end, which the session never reads.
    std::lock_guard lock(p.ssl_mu);
    if (!p.in) p.in = std::make_unique<uint8_t[]>(kReadBufferBytes);
    if (p.in_begin == p.in_end) {
      p.in_begin = p.in_end = 0;
    } else if (p.in_end == kReadBufferBytes) {
      std::memmove(p.in.get(), p.in.get() + p.in_begin, p.in_end - p.in_begin);
      p.in_end -= p.in_begin;
      p.in_begin = 0;
    }
    end = p.in_end;
  }
  auto [ec, n] = co_await p.socket->async_read_some(asio::buffer(p.in.get() + end, kReadBufferBytes - end), use_tuple);
  {
    std::lock_guard lock(p.ssl_mu);
    p.in_end += n;
  }
  if (n != 0) co_return error_code();
  co_return ec ? ec : error_code(asio::error::eof);
}

// Opened plaintext and the error that stopped the opening, if any.
struct Opened {
  size_t total = 0;
  error_code failed;
};

// As many whole records as have arrived, opened straight into `dst`. The
// caller holds ssl_mu.
Opened open_records(Parts& p, std::span<uint8_t> dst) {
  Opened o;
  while (o.total < dst.size()) {
    size_t n = 0;
    clear_errors();
    const int r = SSL_read_ex(p.ssl.get(), dst.data() + o.total, dst.size() - o.total, &n);
    if (r == 1) {
      o.total += n;
      // Nothing more to open without more bytes from the socket: a record
      // either waits whole in the session or begins in `in`.
      if (SSL_pending(p.ssl.get()) == 0 && p.in_begin == p.in_end) break;
      continue;
    }
    const int err = SSL_get_error(p.ssl.get(), r);
    if (err == SSL_ERROR_WANT_READ) break;
    if (err == SSL_ERROR_ZERO_RETURN) {
      o.failed = asio::error::eof;
      break;
    }
    const unsigned long queued = ERR_get_error();
    // A peer that closes without TLS's close_notify ends the stream as a
    // plain TCP peer does; the framing above tells a cut frame from a
    // clean end.
    o.failed = ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING ? error_code(asio::error::eof)
                                                                          : ssl_failure(queued);
    break;
  }
  return o;
}

// Output the reading side made (an alert, a key update) goes out unless a
// write is already taking it.
Task<error_code> flush_after_read(Parts& p) {
  {
    std::lock_guard lock(p.ssl_mu);
    if (p.out.empty()) co_return error_code();
  }
  runtime::MutexGuard guard = p.write_lock.try_lock();
  if (!guard) guard = co_await acquire(p.write_lock);
  if (!guard) co_return asio::error::operation_aborted;
  co_return co_await flush_out(p);
}

}  // namespace

std::unique_ptr<TlsByteStream> make_tls_byte_stream(tcp::socket socket, SSL_CTX* ctx, bool server) {
  auto p = std::make_unique<Parts>();
  p->socket = std::make_shared<tcp::socket>(std::move(socket));
  error_code ignored;
  p->socket->set_option(tcp::no_delay(true), ignored);
  // For the first write attempt of send_all: one that would block returns at once.
  p->socket->non_blocking(true, ignored);
  p->server = server;
  BIO_METHOD* method = bio_method();
  if (method == nullptr) return nullptr;
  p->ssl.reset(SSL_new(ctx));
  if (!p->ssl) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, p.get());
  SSL_set_bio(p->ssl.get(), bio, bio);  // the session owns the one reference
  // Records are sealed into this stream's own buffers and written whole; the
  // session keeps its record buffers across idle spells.
  SSL_clear_mode(p->ssl.get(), SSL_MODE_RELEASE_BUFFERS);
  if (server) {
    SSL_set_accept_state(p->ssl.get());
  } else {
    SSL_set_connect_state(p->ssl.get());
  }
  return std::make_unique<TlsByteStream>(std::move(p));
}

TlsByteStream::TlsByteStream(std::unique_ptr<Parts> parts) : p_(std::move(parts)) {}

TlsByteStream::~TlsByteStream() = default;

SSL* TlsByteStream::ssl() const { return p_->ssl.get(); }

tcp::socket::lowest_layer_type& TlsByteStream::socket() { return p_->socket->lowest_layer(); }

Task<error_code> TlsByteStream::handshake() {
  Parts& p = *p_;
  for (;;) {
    int r = 0;
    int err = 0;
    unsigned long queued = 0;
    {
      std::lock_guard lock(p.ssl_mu);
      clear_errors();
      r = SSL_do_handshake(p.ssl.get());
      err = SSL_get_error(p.ssl.get(), r);
      queued = ERR_get_error();
    }
    // What the handshake wrote goes out first, an alert ahead of its error.
    auto flush = flush_out(p);
    const error_code sent = co_await std::move(flush);
    if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) co_return ssl_failure(queued);
    if (sent) co_return sent;
    if (r == 1) co_return error_code();
    if (err == SSL_ERROR_WANT_WRITE) continue;
    if (err != SSL_ERROR_WANT_READ) co_return asio::ssl::error::unexpected_result;
    auto fill = fill_in(p);
    error_code ec = co_await std::move(fill);
    // A peer that goes before the handshake is over truncates the stream.
    if (ec == asio::error::eof) ec = asio::ssl::error::stream_truncated;
    if (ec) co_return ec;
  }
}

Task<std::pair<error_code, size_t>> TlsByteStream::read_some(std::span<uint8_t> dst) {
  Parts& p = *p_;
  for (;;) {
    Opened opened;
    bool nothing_to_open = false;
    {
      std::lock_guard lock(p.ssl_mu);
      // With no ciphertext waiting and no opened bytes held, the session has
      // nothing to give without the socket: the read goes there at once
      // rather than through a call that fails (a third of a small message's
      // cost to open).
      nothing_to_open = p.in_begin == p.in_end && SSL_pending(p.ssl.get()) == 0 && !dst.empty();
      if (!nothing_to_open) opened = open_records(p, dst);
    }
    if (nothing_to_open) {
      auto fill = fill_in(p);
      if (error_code ec = co_await std::move(fill)) co_return std::pair{ec, size_t{0}};
      continue;
    }
    error_code sent;
    if (out_size(p) != 0) {
      auto flush = flush_after_read(p);
      sent = co_await std::move(flush);
    }
    // Bytes already opened are handed out; an error after them is met again
    // by the next read.
    if (opened.total != 0) co_return std::pair{error_code(), opened.total};
    if (opened.failed) co_return std::pair{opened.failed, size_t{0}};
    if (sent) co_return std::pair{sent, size_t{0}};
    if (dst.empty()) co_return std::pair{error_code(), size_t{0}};
    auto fill = fill_in(p);
    if (error_code ec = co_await std::move(fill)) co_return std::pair{ec, size_t{0}};
  }
}

Task<std::pair<error_code, size_t>> TlsByteStream::write_all(std::span<const asio::const_buffer> buffers) {
  Parts& p = *p_;
  runtime::MutexGuard guard = p.write_lock.try_lock();
  if (!guard) guard = co_await acquire(p.write_lock);
  if (!guard) co_return std::pair{error_code(asio::error::operation_aborted), size_t{0}};
  // Runs of small pieces (a frame's type, length and short body) are joined
  // so that they share one record; large pieces are sealed from where they are.
  size_t written = 0;  // plaintext whose records have reached the socket
  size_t sealed = 0;   // plaintext sealed since then
  size_t step = kFirstSealStepBytes;
  auto seal = [&](const uint8_t* data, size_t n) -> error_code {
    size_t done = 0;
    std::lock_guard lock(p.ssl_mu);
    clear_errors();
    if (SSL_write_ex(p.ssl.get(), data, n, &done) != 1 || done != n) return ssl_failure(ERR_get_error());
    sealed += n;
    return error_code();
  };
  auto send = [&]() -> Task<error_code> {
    auto flush = flush_out(p);
    error_code ec = co_await std::move(flush);
    if (!ec) {
      written += sealed;
      sealed = 0;
    }
    co_return ec;
  };
  p.joined.clear();
  for (size_t i = 0; i <= buffers.size(); ++i) {
    const bool small = i < buffers.size() && buffers[i].size() < stream_io::kJoinBelowBytes;
    if (small) {
      const auto* data = static_cast<const uint8_t*>(buffers[i].data());
      p.joined.insert(p.joined.end(), data, data + buffers[i].size());
      if (p.joined.size() < stream_io::kJoinBelowBytes) continue;
    }
    if (!p.joined.empty()) {
      if (error_code ec = seal(p.joined.data(), p.joined.size())) co_return std::pair{ec, written};
      p.joined.clear();
    }
    if (i == buffers.size() || small) continue;
    const auto* data = static_cast<const uint8_t*>(buffers[i].data());
    if (buffers[i].size() >= kSealOffLoopBytes) {
      const size_t size = buffers[i].size();
      size_t at = std::min(kFirstSealStepBytes, size);
      auto first = seal_off_loop(p_, data, at);
      if (error_code ec = co_await std::move(first)) co_return std::pair{ec, written};
      sealed += at;
      while (at < size) {
        // The records sealed so far go to the socket while the next step is sealed.
        take_out(p);
        const size_t going = sealed;
        sealed = 0;
        const size_t n = std::min(kOffLoopStepBytes, size - at);
        using namespace boost::asio::experimental::awaitable_operators;
        auto both = seal_off_loop(p_, data + at, n) && send_all(*p.socket, p.sending);
        auto [seal_ec, send_ec] = co_await std::move(both);
        if (send_ec) co_return std::pair{send_ec, written};
        written += going;
        if (seal_ec) co_return std::pair{seal_ec, written};
        sealed += n;
        at += n;
      }
      continue;
    }
    for (size_t at = 0; at < buffers[i].size();) {
      const size_t n = std::min(step, buffers[i].size() - at);
      if (error_code ec = seal(data + at, n)) co_return std::pair{ec, written};
      at += n;
      if (out_size(p) >= step) {
        auto sent = send();
        if (error_code ec = co_await std::move(sent)) co_return std::pair{ec, written};
        step = kSealStepBytes;
      }
    }
  }
  // A message's records mostly leave in one system call, without an await.
  if (take_out(p)) {
    error_code ec;
    const size_t done = p.socket->write_some(asio::buffer(p.sending), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return std::pair{ec, written};
    if (ec || done != p.sending.size()) {
      auto rest = send_all(*p.socket, std::span<const uint8_t>(p.sending).subspan(ec ? 0 : done));
      if (error_code rest_ec = co_await std::move(rest)) co_return std::pair{rest_ec, written};
    }
    if (out_size(p) == 0) co_return std::pair{error_code(), written + sealed};
  }
  auto sent = send();
  if (error_code ec = co_await std::move(sent)) co_return std::pair{ec, written};
  co_return std::pair{error_code(), written};
}

void TlsByteStream::interrupt_reads() {
  // As for TCP: shutting the receive side wakes a blocked read with
  // end-of-stream and lets a write in progress finish.
  asio::post(p_->socket->get_executor(), [s = p_->socket] {
    error_code ignored;
    s->shutdown(tcp::socket::shutdown_receive, ignored);
  });
}

void TlsByteStream::shutdown() {
  error_code ignored;
  p_->socket->shutdown(tcp::socket::shutdown_both, ignored);
  p_->socket->close(ignored);
}

asio::any_io_executor TlsByteStream::executor() const { return p_->socket->get_executor(); }

}  // namespace lorvik::comm
