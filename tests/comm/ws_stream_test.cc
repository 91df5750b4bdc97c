// The WebSocket byte stream against a Beast peer the test drives frame by
// frame: message boundaries on reads, invisible control frames, text and
// close frames, and one message per write of at most the chunk size.
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>

#include "comm/ws_stream_internal.h"
#include "tls_test_util.h"

namespace lorvik::comm {
namespace {

using namespace testing;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

class WsStreamTest : public ::testing::Test {
 protected:
  runtime::EventLoop loop;
  std::unique_ptr<websocket::stream<tcp::socket>> peer;  // the server, driven by hand
  std::unique_ptr<WsConn<tcp::socket>> conn;             // ours, the client role
  std::vector<std::string> pongs;                        // payloads of pongs the peer saw
  boost::beast::flat_buffer peer_buffer;

  void SetUp() override {
    tcp::acceptor acceptor(loop.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto accepting = start(loop, [](tcp::acceptor& a) -> Task<tcp::socket> {
      co_return co_await a.async_accept(asio::use_awaitable);
    }(acceptor));
    conn = std::make_unique<WsConn<tcp::socket>>(loop.executor());
    conn->lowest_layer().connect(acceptor.local_endpoint());
    run_until(loop, [&] { return accepting.done(); });
    peer = std::make_unique<websocket::stream<tcp::socket>>(std::move(accepting.value()));
    peer->read_message_max(kWsMaxMessage);
    peer->control_callback([this](websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    auto accepted = start(loop, peer->async_accept(use_tuple));
    auto shook = run(loop, conn->ws().async_handshake("127.0.0.1", "/", use_tuple));
    ASSERT_FALSE(std::get<0>(shook));
    run_until(loop, [&] { return accepted.done(); });
    ASSERT_FALSE(std::get<0>(accepted.value()));
  }

  void peer_sends(std::string_view payload, bool text = false) {
    peer->text(text);
    auto [ec, n] = run(loop, peer->async_write(asio::buffer(payload.data(), payload.size()), use_tuple));
    ASSERT_FALSE(ec) << ec.message();
  }
  // One read into a region of `room` bytes: (error, bytes).
  std::pair<error_code, std::string> read(size_t room) {
    std::string buf(room, '\0');
    auto [ec, n] = run(loop, conn->async_read_some(asio::buffer(buf), use_tuple));
    buf.resize(n);
    return {ec, buf};
  }
  // The next whole message the peer receives.
  std::string peer_receives() {
    boost::beast::flat_buffer buf;
    auto [ec, n] = run(loop, peer->async_read(buf, use_tuple));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(peer->got_binary());
    return boost::beast::buffers_to_string(buf.data());
  }
};

TEST_F(WsStreamTest, ReadsNeverCrossAMessageBoundary) {
  peer_sends("abcdefghij0123456789");
  peer_sends("XYZ");
  EXPECT_EQ(read(8).second, "abcdefgh");
  EXPECT_EQ(read(8).second, "ij012345");
  // Ample room, the next message already there: only this message's rest.
  EXPECT_EQ(read(100).second, "6789");
  EXPECT_EQ(read(100).second, "XYZ");
}

TEST_F(WsStreamTest, EmptyMessagesAndControlFramesAreInvisible) {
  peer_sends("");
  ASSERT_FALSE(std::get<0>(run(loop, peer->async_ping("p1", use_tuple))));
  ASSERT_FALSE(std::get<0>(run(loop, peer->async_pong("unasked", use_tuple))));
  peer_sends("");
  peer_sends("data");
  auto [ec, got] = read(100);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, "data");
  // The ping was answered with its own payload.
  auto [wec, n] = run(loop, conn->async_write_some(asio::buffer(std::string_view("end")), use_tuple));
  ASSERT_FALSE(wec);
  EXPECT_EQ(peer_receives(), "end");
  EXPECT_EQ(pongs, std::vector<std::string>{"p1"});
}

TEST_F(WsStreamTest, TextMessageIsAnError) {
  peer_sends("hello", /*text=*/true);
  auto [ec, got] = read(100);
  EXPECT_EQ(ec, make_ws_error(WsStreamErrc::text_frame));
  EXPECT_EQ(layer_error_text(*conn, ec), "ws text frame on binary-only transport");
}

TEST_F(WsStreamTest, CloseFrameIsReportedOnceThenTheStreamEnds) {
  auto closing = start(loop, peer->async_close(websocket::close_reason(websocket::close_code::normal, "bye"), use_tuple));
  auto [ec, got] = read(100);
  EXPECT_EQ(ec, make_ws_error(WsStreamErrc::closed));
  EXPECT_EQ(layer_error_text(*conn, ec), "ws closed: code=1000 reason=bye");
  EXPECT_EQ(read(100).first, asio::error::eof);
  EXPECT_EQ(read(100).first, asio::error::eof);
  run_until(loop, [&] { return closing.done(); });
}

TEST_F(WsStreamTest, BareCloseFrame) {
  auto closing = start(loop, peer->async_close(websocket::close_reason(), use_tuple));
  auto [ec, got] = read(100);
  EXPECT_EQ(layer_error_text(*conn, ec), "ws closed");
  EXPECT_EQ(read(100).first, asio::error::eof);
}

TEST_F(WsStreamTest, EachWriteIsOneMessageOfAtMostTheChunkSize) {
  const std::string big(20u << 20, 'b');
  {
    ScopedEnv unset("LORVIK_WS_WRITE_CHUNK_BYTES", std::nullopt);
    auto writing = start(loop, conn->async_write_some(asio::buffer(big), use_tuple));
    EXPECT_EQ(peer_receives().size(), kDefaultWsWriteChunk);
    run_until(loop, [&] { return writing.done(); });
    EXPECT_EQ(std::get<1>(writing.value()), kDefaultWsWriteChunk);
  }
  // The setting is read on every write.
  ScopedEnv small("LORVIK_WS_WRITE_CHUNK_BYTES", "1024");
  auto [ec, n] = run(loop, conn->async_write_some(asio::buffer(big), use_tuple));
  EXPECT_EQ(n, 1024u);
  EXPECT_EQ(peer_receives(), std::string(1024, 'b'));
}

// A message longer than 64 MiB is refused from its frame header, before any
// of its payload is read or held.
TEST_F(WsStreamTest, OversizedMessageIsRefusedFromItsHeader) {
  const uint64_t declared = kWsMaxMessage + 1;
  std::string header = {'\x82', '\x7f'};  // final binary frame, 64-bit length, unmasked (server to client)
  for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((declared >> shift) & 0xff);
  asio::write(peer->next_layer(), asio::buffer(header));
  // Refusing, the reader sends a close frame and waits for the peer to go.
  auto peer_reads = start(loop, peer->async_read(peer_buffer, use_tuple));
  auto [ec, got] = read(100);
  EXPECT_EQ(ec, websocket::error::message_too_big) << ec.message();
  EXPECT_TRUE(got.empty());
}

// The framed connection over the byte stream shows the close reason.
TEST_F(WsStreamTest, FramedConnectionReportsTheCloseReason) {
  auto comm = make_stream_comm(std::make_unique<LayeredByteStream<WsConn<tcp::socket>>>(std::move(conn)));
  peer_sends(frame(client_closed("over ws")));
  auto got = run(loop, comm->recv());
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(encoded(*got), encoded(client_closed("over ws")));
  auto closing = start(loop, peer->async_close(websocket::close_reason(websocket::close_code::going_away, "going away"), use_tuple));
  auto failed = run(loop, comm->recv());
  EXPECT_EQ(failed.error(), CommError::io("ws closed: code=1001 reason=going away"));
}

// Closing the framed connection sends one close frame without code or reason.
TEST_F(WsStreamTest, ClosingSendsACloseFrame) {
  auto comm = make_stream_comm(std::make_unique<LayeredByteStream<WsConn<tcp::socket>>>(std::move(conn)));
  comm->close();
  // What reaches the wire before the connection ends: a masked close frame
  // (the client role) with an empty payload, once.
  auto raw = [](tcp::socket& s) -> Task<std::string> {
    std::string out;
    char buf[256];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
      out.append(buf, n);
      if (ec) co_return out;
    }
  };
  const std::string wire = run(loop, raw(peer->next_layer()));
  ASSERT_EQ(wire.size(), 6u);
  EXPECT_EQ(static_cast<uint8_t>(wire[0]), 0x88);  // final close frame
  EXPECT_EQ(static_cast<uint8_t>(wire[1]), 0x80);  // masked, no payload
}

}  // namespace
}  // namespace lorvik::comm
