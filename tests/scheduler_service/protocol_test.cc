// Bad input on a real TCP connection to the scheduler: a frame that does not
// decode ends that connection only, logged with the peer's identity; what the
// other peers sent is applied as usual.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "comm/connection_manager.h"
#include "comm/tcp.h"
#include "scheduler_service/service_fixture.h"

namespace lorvik::scheduler {
namespace {

using namespace testing;
namespace asio = boost::asio;
using comm::testing::frame;
using comm::testing::run;

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto clock = system_hooks();
    sched = std::make_shared<Scheduler>(loop.executor(), std::make_unique<SchedulerState>(Settings{}, clock),
                                        ServiceSettings{}, clock);
    auto bound = run(loop, bind_scheduler(sched, transport, "127.0.0.1:0"));
    ASSERT_TRUE(bound.ok());
    manager = std::move(bound).value();
  }
  void TearDown() override {
    run(loop, sched->stop(std::chrono::seconds(10)));
  }

  // A raw socket to the scheduler, for bytes no Comm would write.
  asio::ip::tcp::socket raw_connect() {
    asio::ip::tcp::socket s(loop.context());
    const std::string address = manager->address().str();
    const auto colon = address.rfind(':');
    asio::ip::tcp::endpoint ep(asio::ip::make_address(address.substr(0, colon)),
                               static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    s.connect(ep);
    return s;
  }
  size_t workers() {
    return sched->state().borrow()->worker_count();
  }

  runtime::EventLoop loop;
  comm::testing::LogRecorder logs;
  std::shared_ptr<comm::TcpTransport> transport = std::make_shared<comm::TcpTransport>();
  std::shared_ptr<Scheduler> sched;
  std::shared_ptr<comm::ConnectionManager> manager;
};

TEST_F(ProtocolTest, UndecodableFrameEndsOnlyThatConnection) {
  auto good = run(loop, transport->connect(manager->address().view()));
  ASSERT_TRUE(good.ok());
  ASSERT_TRUE(run(loop, (*good)->send(register_worker_msg("tcp://good"))).ok());

  auto bad = raw_connect();
  const std::string hello = frame(register_worker_msg("tcp://bad"));
  asio::write(bad, asio::buffer(hello));
  comm::testing::run_until(loop, [&] { return workers() == 2; });
  // A message frame whose body names a variant that does not exist.
  const std::string garbage = std::string(1, '\0') + comm::testing::be32(3) + std::string("\x09\x00\x00", 3);
  asio::write(bad, asio::buffer(garbage));
  comm::testing::run_until(loop, [&] { return workers() == 1; });

  // The bad peer's connection is closed.
  bad.non_blocking(true);
  comm::testing::run_until(loop, [&] {
    char byte;
    boost::system::error_code ec;
    bad.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  });
  bool logged = false;
  for (const auto& l : logs.lines()) {
    logged |= l.level == LogLevel::Warn && l.message.rfind("Worker tcp://bad disconnected unexpectedly: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
  // The good worker is untouched and still heard.
  ASSERT_TRUE(run(loop, (*good)->send(to_scheduler(SchedulerMessage(SchedulerMessage::Heartbeat{SharedString("tcp://good"), {}})))).ok());
  comm::testing::settle(loop);
  EXPECT_NE(sched->state().borrow()->worker(Address("tcp://good")), nullptr);
}

}  // namespace
}  // namespace lorvik::scheduler
