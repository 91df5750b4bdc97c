// Helpers shared by the comm tests: an in-memory duplex byte stream whose
// buffered bytes the test controls exactly, and sample messages. Loop
// driving, log recording and environment scoping come from tests/support.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "comm/stream_internal.h"
#include "core/messages/encoding.h"
#include "runtime/event_loop.h"
#include "runtime/notify.h"
#include "support/log_recorder.h"
#include "support/loop.h"
#include "support/scoped_env.h"

namespace lorvik::comm::testing {

using namespace lorvik::testing;

// One direction of an in-memory stream.
struct Pipe {
  std::string bytes;        // written; those from `read_pos` on are not yet read
  size_t read_pos = 0;
  bool finished = false;    // the writer is done: reads end with eof once drained
  runtime::Notify changed;  // woken on every change
  size_t writes = 0;        // write_all calls that reached this pipe
  // A write fails with this error once `fail_after` bytes in total went in.
  error_code write_error;
  size_t fail_after = 0;
  size_t total_written = 0;
  // The most one read hands out, when not 0: reads cut where a socket's would.
  size_t max_read = 0;
  // Makes the stream say it holds writes back, with this flush result.
  bool buffers_writes = false;
  error_code flush_error;
  size_t flushes = 0;
  // Called as each write begins, before any byte goes in.
  std::function<void()> before_write;

  size_t unread() const { return bytes.size() - read_pos; }
  void feed(std::string_view data) {
    bytes.append(data);
    changed.notify_waiters();
  }
  void finish() {
    finished = true;
    changed.notify_waiters();
  }
  // Moves up to dst.size() unread bytes into `dst`.
  size_t take(std::span<uint8_t> dst) {
    const size_t n = std::min(dst.size(), unread());
    if (n == 0) return 0;  // an empty span may have no storage at all
    std::memcpy(dst.data(), bytes.data() + read_pos, n);
    read_pos += n;
    // Drop what was read once it is most of the buffer: large frames stay
    // linear instead of shifting the whole rest after every read.
    if (read_pos > bytes.size() / 2) {
      bytes.erase(0, read_pos);
      read_pos = 0;
    }
    return n;
  }
};

// A ByteStream reading from `in` and writing into `out`; single-threaded.
class MemoryStream final : public ByteStream {
 public:
  MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, asio::any_io_executor ex)
      : in_(std::move(in)), out_(std::move(out)), ex_(std::move(ex)) {}

  Task<std::pair<error_code, size_t>> read_some(std::span<uint8_t> dst) override {
    co_return co_await read_some_then(dst, {});
  }

  // As a socket's scattered read: `ahead` gets bytes only once `dst` is full.
  Task<std::pair<error_code, size_t>> read_some_then(std::span<uint8_t> dst, std::span<uint8_t> ahead) override {
    auto in = in_;
    for (;;) {
      if (interrupted_) co_return std::pair{error_code(asio::error::operation_aborted), size_t{0}};
      if (in->unread() != 0) {
        size_t budget = in->max_read != 0 ? in->max_read : SIZE_MAX;
        size_t n = in->take(dst.first(std::min(dst.size(), budget)));
        budget -= n;
        if (n == dst.size() && budget != 0) n += in->take(ahead.first(std::min(ahead.size(), budget)));
        co_return std::pair{error_code(), n};
      }
      if (in->finished) co_return std::pair{error_code(asio::error::eof), size_t{0}};
      co_await in->changed.async_wait(asio::use_awaitable);
    }
  }

  Task<std::pair<error_code, size_t>> write_all(std::span<const asio::const_buffer> buffers) override {
    auto out = out_;
    ++out->writes;
    if (out->before_write) out->before_write();
    size_t n = 0;
    for (const auto& b : buffers) {
      size_t len = b.size();
      if (out->write_error) len = std::min(len, out->fail_after - std::min(out->fail_after, out->total_written));
      out->bytes.append(static_cast<const char*>(b.data()), len);
      out->total_written += len;
      n += len;
      if (len < b.size()) {
        out->changed.notify_waiters();
        co_return std::pair{out->write_error, n};
      }
    }
    out->changed.notify_waiters();
    co_return std::pair{error_code(), n};
  }

  bool buffers_writes() const override { return out_->buffers_writes; }
  Task<error_code> flush() override {
    ++out_->flushes;
    co_return out_->flush_error;
  }

  void interrupt_reads() override {
    interrupted_ = true;
    in_->changed.notify_waiters();
  }
  void shutdown() override { out_->finish(); }
  asio::any_io_executor executor() const override { return ex_; }

 private:
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
  asio::any_io_executor ex_;
  bool interrupted_ = false;
};

// A connection over an in-memory stream: `in` is what it will read, `out`
// what it wrote.
struct MemoryComm {
  std::shared_ptr<Pipe> in = std::make_shared<Pipe>();
  std::shared_ptr<Pipe> out = std::make_shared<Pipe>();
  std::unique_ptr<Comm> comm;

  explicit MemoryComm(runtime::EventLoop& loop)
      : comm(make_stream_comm(std::make_unique<MemoryStream>(in, out, loop.executor()))) {}
  MemoryComm(runtime::EventLoop& loop, std::shared_ptr<Pipe> in_pipe, std::shared_ptr<Pipe> out_pipe)
      : in(std::move(in_pipe)),
        out(std::move(out_pipe)),
        comm(make_stream_comm(std::make_unique<MemoryStream>(in, out, loop.executor()))) {}
};

// Two connections wired to each other.
struct MemoryPair {
  std::shared_ptr<Pipe> a_to_b = std::make_shared<Pipe>();
  std::shared_ptr<Pipe> b_to_a = std::make_shared<Pipe>();
  MemoryComm a;
  MemoryComm b;
  explicit MemoryPair(runtime::EventLoop& loop) : a(loop, b_to_a, a_to_b), b(loop, a_to_b, b_to_a) {}
};

// ---- Sample messages --------------------------------------------------------

// A message whose encoding is 16 + text.size() bytes.
inline Message client_closed(std::string text) {
  return Message::ToScheduler{SchedulerMessage(SchedulerMessage::ClientClosed{SharedString(text)})};
}
inline Message sized_message(size_t encoding_size) { return client_closed(std::string(encoding_size - 16, 'x')); }

inline Message register_worker(std::string address) {
  SchedulerMessage::RegisterWorker w;
  w.address = SharedString(address);
  w.nthreads = 4;
  return Message::ToScheduler{SchedulerMessage(std::move(w))};
}
inline Message register_client(std::string id) {
  return Message::ToScheduler{SchedulerMessage(SchedulerMessage::RegisterClient{SharedString(id)})};
}
inline Message update_graph(std::string client) {
  SchedulerMessage::UpdateGraph g;
  g.client = SharedString(client);
  return Message::ToScheduler{SchedulerMessage(std::move(g))};
}
inline Message heartbeat(std::string worker) {
  SchedulerMessage::Heartbeat h;
  h.worker = SharedString(worker);
  return Message::ToScheduler{SchedulerMessage(std::move(h))};
}

inline std::string encoded(const Message& m) {
  auto bytes = encode_message(m);
  return std::string(bytes.begin(), bytes.end());
}

inline std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
inline std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }

// A type-0 frame holding `m`.
inline std::string frame(const Message& m) {
  std::string body = encoded(m);
  return std::string(1, '\0') + be32(static_cast<uint32_t>(body.size())) + body;
}

}  // namespace lorvik::comm::testing
