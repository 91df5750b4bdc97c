/*
 * Supplies what connections share whatever their transport: the debug text of errors, default
 * bodies for two virtual operations, and the injected delays. The default bodies rest on the pure
 * virtual recv and send, so an implementation with only those still answers raw receives and
 * precompressed sends, though the data then passes through uncompressed.
 */
#include "comm/comm.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/compression.h"
#include "core/settings/settings.h"
#include "core/tracing/clock.h"
#include "core/util/debug_text.h"
#include "core/util/text.h"

namespace lorvik::comm {

namespace asio = boost::asio;

namespace {
std::string_view kind_name(CommError::Kind kind) {
  switch (kind) {
    case CommError::Kind::ChannelClosed:
      return "ChannelClosed";
    case CommError::Kind::Serialization:
      return "Serialization";
    case CommError::Kind::Io:
      return "Io";
  }
  return {};
}
}  // namespace

std::string CommError::debug() const {
  // This kind has no cause to print; for the others a missing cause prints as an empty string.
  if (code == Kind::ChannelClosed) return "ChannelClosed";
  return str_cat(kind_name(code), "(", debug_str(detail.value_or("")), ")");
}

std::string CommError::debug_pretty() const {
  if (code == Kind::ChannelClosed) return "ChannelClosed";
  return str_cat(kind_name(code), "(\n    ", debug_str(detail.value_or("")), ",\n)");
}

// ---- Default bodies ---------------------------------------------------------

Task<CommResult<RawMessage>> Comm::recv_raw() const {
  // Yields the decoded alternative whatever the frame was, so callers have to test is_decoded()
  // before asking for compressed data.
  auto msg = co_await recv();
  if (!msg.ok()) co_return std::move(msg).error();
  co_return RawMessage{std::make_unique<Message>(std::move(msg).value())};
}

Task<CommResult<WriteTimes>> Comm::send_precompressed(SharedString target, std::vector<TransferEntry> keys,
                                                      SharedString from_worker, uint64_t send_start_ns,
                                                      PreCompressedReceiveData payload) const {
  // Taken before the containers are opened, so the reported write time includes decompression as
  // well as the send.
  const uint64_t write_start_ns = now_ns();
  // Keys and buffer lists are paired by index, and the loop below indexes the payload without
  // another check. On a mismatch nothing is sent.
  if (keys.size() != payload.buffers.size()) {
    co_return CommError::serialization(str_cat("precompressed key count mismatch: keys=", keys.size(),
                                               " compressed=", payload.buffers.size()));
  }
  worker_message::ReceiveData data;
  data.keys.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto& [key, value, nbytes] = keys[i];
    SerializedValue out;
    out.header = value.header;
    out.buffers.reserve(payload.buffers[i].size());
    for (size_t b = 0; b < payload.buffers[i].size(); ++b) {
      const ByteBuffer& container = payload.buffers[i][b];
      // `in_place` may be shorter than `buffers` or absent. An empty span means the container is
      // complete by itself; that also suits an empty value stored raw, whose header alone is a
      // valid container.
      if (i < payload.in_place.size() && b < payload.in_place[i].size() && !payload.in_place[i][b].empty()) {
        // A raw container written in place: its header, then the value's own bytes.
        const std::span<const uint8_t> bytes = payload.in_place[i][b];
        out.buffers.emplace_back(bytes.begin(), bytes.end());
        continue;
      }
      auto opened = decompress(container.span());
      if (!opened.ok()) co_return CommError::serialization(str_cat("LZ4 decompress: ", opened.error().to_string()));
      Bytes bytes = opened->bytes();
      // Copied because the opened bytes can be a view into the container, while the message needs
      // buffers of its own.
      out.buffers.emplace_back(bytes.begin(), bytes.end());
    }
    data.keys.emplace_back(key, std::move(out), nbytes);
  }
  data.from_worker = std::move(from_worker);
  data.send_start_ns = send_start_ns;
  data.write_start_ns = write_start_ns;
  Message msg(Message::ToWorker{std::move(target), WorkerMessage(std::move(data))});
  auto sent = co_await send(std::move(msg));
  // A failed send returns its error without any times.
  if (!sent.ok()) co_return std::move(sent).error();
  co_return WriteTimes{write_start_ns, now_ns()};
}

// ---- Injected delays --------------------------------------------------------

std::optional<Delay> comm_latency() { return settings::once<settings::kCommLatency>(); }
std::optional<Delay> peer_latency() { return settings::once<settings::kPeerLatency>(); }

Task<void> sleep_for(Delay delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  // With use_awaitable a cancelled or failed wait is thrown as an exception out of this coroutine,
  // not returned.
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace lorvik::comm
