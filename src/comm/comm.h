// The three interfaces every connection of the system is held through:
// `Comm` (one bidirectional connection carrying `Message` values),
// `Transport` (listens and dials) and `Listener` (accepts), with their error
// type `CommError` and the injected-delay settings shared by all transports.
//
// Operations are coroutines on Boost.Asio awaitables, run on the awaiting
// task's executor; this header pulls in only the awaitable type, never the
// networking parts of Asio. Connections and transports are shared
// (std::shared_ptr) and safe to use from several tasks at once: sends are
// serialised among themselves, receives among themselves, and a send never
// waits for a receive.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "comm/transfer_records.h"
#include "core/messages/message.h"
#include "core/util/result.h"

namespace lorvik::comm {

template <class T>
using Task = boost::asio::awaitable<T>;

// Kinds of connection failure. Variant numbers are fixed.
enum class CommErrorKind : uint8_t { ChannelClosed = 0, Serialization = 1, Io = 2 };

// The error of every connection operation: "channel closed", or
// "serialization error" / "io error" with the cause as detail (an empty cause
// still reads "io error: ").
struct CommError : BasicError<CommErrorKind> {
  using Kind = CommErrorKind;

  CommError() : BasicError(Kind::ChannelClosed, "channel closed") {}
  static CommError channel_closed() { return CommError(); }
  static CommError serialization(std::string t) { return CommError(Kind::Serialization, std::move(t)); }
  static CommError io(std::string t) { return CommError(Kind::Io, std::move(t)); }

  // The same as `what()`.
  std::string to_string() const { return what(); }
  // `ChannelClosed`, `Serialization("...")`, `Io("...")`.
  std::string debug() const;
  // The alternate form: the payload on its own indented line.
  std::string debug_pretty() const;

  bool operator==(const CommError&) const = default;

 private:
  CommError(Kind k, std::string cause)
      : BasicError(k, k == Kind::Io ? "io error" : "serialization error", std::move(cause)) {}
};

template <class T>
using CommResult = Result<T, CommError>;
using CommStatus = Result<void, CommError>;

// What `recv_raw` yields: a decoded message, or a data-transfer frame whose
// buffers are still compressed.
struct RawMessage {
  std::variant<std::unique_ptr<Message>, CompressedReceiveData> value;

  bool is_decoded() const { return value.index() == 0; }
  Message& decoded() { return *std::get<0>(value); }
  CompressedReceiveData& compressed() { return std::get<1>(value); }
};

// One entry of a `ReceiveData`: key, value and its size in bytes.
using TransferEntry = std::tuple<Key, SerializedValue, int64_t>;

// A data-transfer frame that a receive began and lost (the connection failed
// or the frame was malformed part-way): whom it was for and from, and the
// keys whose records had begun to arrive, in frame order. A sender has no
// acknowledgement to miss, so only the receiver can tell that they are gone.
struct CutTransfer {
  SharedString target;
  SharedString source;
  std::vector<Key> keys;
};

// (write_start_ns, the time the write ended).
using WriteTimes = std::pair<uint64_t, uint64_t>;

class Comm {
 public:
  virtual ~Comm() = default;

  // Completes when the message was queued to the peer (in process) or
  // written and flushed (streams).
  virtual Task<CommStatus> send(Message msg) const = 0;
  // The next message; a data-transfer frame arrives decompressed.
  virtual Task<CommResult<Message>> recv() const = 0;
  // Sends in list order, as one unit where the implementation can.
  virtual Task<CommStatus> send_batch(std::vector<Message> msgs) const = 0;
  // Waits for one message, then adds those already arriving, up to `max`;
  // a successful result holds at least one message even when `max` is 0.
  virtual Task<CommResult<std::vector<Message>>> recv_batch(size_t max) const = 0;
  // Stops the connection; returns at once.
  virtual void close() const = 0;
  // Like recv, but a data-transfer frame stays compressed.
  virtual Task<CommResult<RawMessage>> recv_raw() const;
  // After a failed receive: the data-transfer frame it lost, once; nothing
  // when it was between frames or lost a frame before its first key.
  virtual std::optional<CutTransfer> take_cut_transfer() const { return std::nullopt; }
  // Sends a payload compressed in advance; only each entry's header is used,
  // its buffers come from `payload`.
  virtual Task<CommResult<WriteTimes>> send_precompressed(SharedString target, std::vector<TransferEntry> keys,
                                                          SharedString from_worker, uint64_t send_start_ns,
                                                          PreCompressedReceiveData payload) const;
};

using CommPtr = std::shared_ptr<const Comm>;

class Listener {
 public:
  virtual ~Listener() = default;
  // The next incoming connection; a failure means no more can be accepted.
  virtual Task<CommResult<std::unique_ptr<Comm>>> accept() = 0;
  // The bound address, valid while the listener lives (a requested port 0
  // reads as the chosen port).
  virtual std::string_view address() const = 0;
  virtual void close() {}
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Task<CommResult<std::unique_ptr<Listener>>> listen(std::string_view address) const = 0;
  virtual Task<CommResult<std::unique_ptr<Comm>>> connect(std::string_view address) const = 0;
  // An address where a further listener can be opened.
  virtual std::string new_address() const { return "127.0.0.1:0"; }
};

using TransportPtr = std::shared_ptr<const Transport>;

// ---- Injected delays --------------------------------------------------------

using Delay = std::chrono::nanoseconds;

// `LORVIK_COMM_LATENCY_MS` and `LORVIK_PEER_LATENCY_MS`, read once per
// process (core/settings/settings.h gives their rule).
std::optional<Delay> comm_latency();
std::optional<Delay> peer_latency();

// Sleeps for `delay` on the awaiting task's executor (a zero delay still
// passes through the timer).
Task<void> sleep_for(Delay delay);

}  // namespace lorvik::comm
