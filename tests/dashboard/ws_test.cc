// /ws: the upgrade's answers and the update feed.
#include <gtest/gtest.h>

#include <array>
#include <future>

#include <boost/asio/read.hpp>
#include <boost/json/parse.hpp>

#include "core/tracing/clock.h"
#include "core/util/text.h"
#include "dashboard/dashboard_test_util.h"
#include "dashboard/fake_process.h"

namespace lorvik::scheduler::dashboard {
namespace {

using namespace testing;
using observability::DashboardUpdate;

struct UpgradeCase {
  const char* name;
  http::verb method;
  std::vector<std::pair<std::string, std::string>> headers;
  unsigned version;
  unsigned status;
  const char* body;
};

const std::vector<std::pair<std::string, std::string>> kValid = {
    {"Connection", "keep-alive, Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};

std::vector<std::pair<std::string, std::string>> without(const std::string& name) {
  auto out = kValid;
  std::erase_if(out, [&](const auto& h) { return h.first == name; });
  return out;
}
std::vector<std::pair<std::string, std::string>> with(const std::string& name, const std::string& value) {
  auto out = without(name);
  out.emplace_back(name, value);
  return out;
}

class Upgrade : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(Upgrade, RefusedWithTheReasonOrAccepted) {
  DashboardHarness harness;
  harness.start();
  const UpgradeCase& c = GetParam();
  auto reply = http_request(harness.port, c.method, "/ws", c.headers, c.version);
  EXPECT_EQ(reply.status, c.status);
  if (c.status == 101) {
    EXPECT_EQ(reply.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(reply.header("sec-websocket-protocol"), "");
  } else {
    EXPECT_EQ(reply.body, c.body);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Handshakes, Upgrade,
    ::testing::Values(
        UpgradeCase{"valid", http::verb::get, kValid, 11, 101, ""},
        UpgradeCase{"post", http::verb::post, kValid, 11, 405, "Request method must be `GET`"},
        UpgradeCase{"plain_get", http::verb::get, {}, 11, 400, "Connection header did not include 'upgrade'"},
        UpgradeCase{"no_upgrade_header", http::verb::get, without("Upgrade"), 11, 400,
                    "`Upgrade` header did not include 'websocket'"},
        UpgradeCase{"other_protocol", http::verb::get, with("Upgrade", "h2c"), 11, 400,
                    "`Upgrade` header did not include 'websocket'"},
        UpgradeCase{"version_12", http::verb::get, with("Sec-WebSocket-Version", "12"), 11, 400,
                    "`Sec-WebSocket-Version` header did not include '13'"},
        UpgradeCase{"no_key", http::verb::get, without("Sec-WebSocket-Key"), 11, 400,
                    "`Sec-WebSocket-Key` header missing"},
        UpgradeCase{"http_1_0", http::verb::get, kValid, 10, 426,
                    "WebSocket request couldn't be upgraded since no upgrade state was present"}),
    [](const auto& info) { return std::string(info.param.name); });

DashboardUpdate numbered(uint64_t n, size_t workers = 0) {
  DashboardUpdate u;
  u.graph_generation = n;
  for (size_t i = 0; i < workers; ++i) {
    observability::DashboardWorkerRow row;
    row.address = str_cat("tcp://10.0.0.", i, ":40000");
    u.workers.push_back(std::move(row));
  }
  return u;
}

uint64_t generation_of(const std::string& json) {
  return boost::json::parse(json).as_object()["graph_generation"].to_number<uint64_t>();
}

class Feed : public ::testing::Test {
 protected:
  void SetUp() override { harness.start(); }
  // Connects and waits until the server has subscribed the connection.
  std::unique_ptr<WsClient> connect() {
    const size_t before = harness.subscribers();
    auto client = std::make_unique<WsClient>(harness.port);
    EXPECT_TRUE(eventually([&] { return harness.subscribers() > before; }));
    return client;
  }
  DashboardHarness harness;
};

TEST_F(Feed, StartsWithTheFirstUpdateAfterSubscribing) {
  harness.publish(numbered(1));  // nobody subscribed: gone
  auto client = connect();
  harness.publish(numbered(2));
  harness.publish(numbered(3));
  const std::string first = client->read();
  EXPECT_EQ(generation_of(first), 2u);
  EXPECT_EQ(first, observability::update_json(numbered(2)));  // the update's JSON, nothing else
  EXPECT_EQ(generation_of(client->read()), 3u);
}

// However large, an update goes out as one final text frame: the browser
// takes it apart once, not in the library's 4 KiB pieces.
TEST_F(Feed, AnUpdateIsOneFrame) {
  auto client = connect();
  const DashboardUpdate update = numbered(5, 100);
  const std::string json = observability::update_json(update);
  ASSERT_GT(json.size(), 65535u);  // a 64-bit length follows the two header bytes
  harness.publish(update);
  std::array<uint8_t, 10> header{};
  asio::read(client->stream().next_layer(), asio::buffer(header));
  EXPECT_EQ(header[0], 0x81);  // final, text
  EXPECT_EQ(header[1], 127);   // unmasked, 64-bit length
  uint64_t length = 0;
  for (size_t i = 2; i < header.size(); ++i) length = length << 8 | header[i];
  EXPECT_EQ(length, json.size());
}

TEST_F(Feed, WhatTheBrowserSendsIsIgnored) {
  auto client = connect();
  auto& ws = client->stream();
  ws.text(true);
  ws.write(asio::buffer(std::string("hello")));
  ws.binary(true);
  ws.write(asio::buffer(std::string("\x01\x02", 2)));
  ws.ping({});
  harness.publish(numbered(7));
  EXPECT_EQ(generation_of(client->read()), 7u);  // the pong is taken by the client's reader
}

TEST_F(Feed, ASlowBrowserSkipsWhatItMissedAndCarriesOn) {
  auto client = connect();
  constexpr uint64_t kPublished = 200;
  // Large updates, published far faster than the server can write them to a
  // browser that is not reading: the channel's 64 overflow.
  for (uint64_t n = 1; n <= kPublished; ++n) harness.publish(numbered(n, 300));
  std::vector<uint64_t> seen;
  while (seen.empty() || seen.back() != kPublished) seen.push_back(generation_of(client->read()));
  EXPECT_LT(seen.size(), kPublished);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // Still connected and fed afterwards.
  harness.publish(numbered(kPublished + 1));
  EXPECT_EQ(generation_of(client->read()), kPublished + 1);
}

TEST_F(Feed, TheChannelsEndSendsACloseFrame) {
  auto a = connect();
  auto b = connect();
  harness.close_updates();
  EXPECT_TRUE(a->read_until_closed());
  EXPECT_TRUE(b->read_until_closed());
}

TEST_F(Feed, ADisconnectedBrowserLeavesTheChannel) {
  auto client = connect();
  EXPECT_EQ(harness.subscribers(), 1u);
  client->stream().close(websocket::close_code::going_away);
  client.reset();
  EXPECT_TRUE(eventually([&] { return harness.subscribers() == 0; }));
}

// While the updates still flow, a stopping server sends every feed a close
// frame; a browser that does not answer does not keep the server alive.
TEST_F(Feed, StoppingTheServerClosesOpenFeeds) {
  auto answering = connect();
  auto silent = connect();
  auto closed = std::async(std::launch::async, [&] { return answering->read_until_closed(); });
  harness.server.reset();
  EXPECT_TRUE(closed.get());
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (int i = 0; i < 100 && !ec; ++i) silent->stream().read(buffer, ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(harness.subscribers(), 0u);
}

// A feed taking an update reads the process reading the update's build asked
// for, before it writes the update out: the next build uses that reading
// instead of reading /proc on the scheduler thread.
TEST(FeedProcessReading, ATakenUpdateRefreshesTheReadingTheNextBuildUses) {
  lorvik::testing::FakeProcessFiles proc;
  DashboardHarness harness;
  harness.process = proc.hand_off();
  harness.start();
  WsClient client(harness.port);
  ASSERT_TRUE(eventually([&] { return harness.subscribers() == 1; }));
  constexpr uint64_t kBound = 60'000'000'000;

  // Updates published while no build has asked read nothing.
  harness.publish(numbered(1));
  EXPECT_EQ(generation_of(client.read()), 1u);
  proc.set_pages(2);
  EXPECT_EQ(harness.process->take(now_ns(), kBound).rss_bytes, proc.bytes_of(2));  // read by the take

  // The take above asked: the next update the feed takes answers it.
  proc.set_pages(3);
  harness.publish(numbered(2));
  EXPECT_EQ(generation_of(client.read()), 2u);
  proc.set_pages(4);
  EXPECT_EQ(harness.process->take(now_ns(), kBound).rss_bytes, proc.bytes_of(3));
}

}  // namespace
}  // namespace lorvik::scheduler::dashboard
