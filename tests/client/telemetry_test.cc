// The client telemetry queue: ownership, the event bounds, and the flush's
// walk over the span ring by what was appended since, not by span ids.
#include "client/telemetry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tracing/span.h"

namespace lorvik::client::telemetry {
namespace {

std::vector<std::string> names(const scheduler_message::ClientTelemetry& msg) {
  std::vector<std::string> out;
  for (const SpanEventWire& s : msg.spans) out.push_back(s.name);
  return out;
}

// The start and end times are fixed, so spans made here differ only by name and id, and the order
// of the record_span calls is what sets them apart in time.
SpanEvent span(const char* name, uint64_t id) {
  SpanEvent e;
  e.name = name;
  e.span_id = id;
  e.start_ns = 1;
  e.end_ns = 2;
  return e;
}

// Each test starts owning the queue, with tracing on and nothing left to send, and gives both up
// at the end.
class Telemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    disable_tracing();
    enable_tracing(10'000);
    take_spans();
    ASSERT_TRUE(try_take_ownership());
    std::vector<ClientMetricsPoint> none;
    // One flush carries a bounded number of events, so a backlog can take several; the loop ends
    // when take_flush has nothing to return.
    while (take_flush("c", none)) {
    }
  }
  void TearDown() override {
    release_ownership();
    disable_tracing();
  }
  // Passes no metric samples, so a message comes back only if spans or events are waiting.
  std::optional<scheduler_message::ClientTelemetry> flush() {
    std::vector<ClientMetricsPoint> none;
    return take_flush("c", none);
  }
};

// A long client span starts (and takes its id) before a short one, and ends
// after the short one was sent: it must still be forwarded.
TEST_F(Telemetry, ASpanEndingAfterALaterStartedOneIsStillSent) {
  record_span(span("client.submit.send", 100));
  record_span(span("worker.idle", 101));
  auto first = flush();
  ASSERT_TRUE(first);
  EXPECT_EQ(names(*first), std::vector<std::string>{"client.submit.send"});
  EXPECT_EQ(first->client.view(), "c");
  // Id 50 is below both ids already walked, so a flush that remembered the highest id, 101, would
  // skip this span.
  record_span(span("client.gather", 50));
  auto second = flush();
  ASSERT_TRUE(second);
  EXPECT_EQ(names(*second), std::vector<std::string>{"client.gather"});
  EXPECT_FALSE(flush());
}

TEST_F(Telemetry, OnlyTheNewest200OfABurstAndSamplesAlone) {
  for (uint64_t i = 0; i < 250; ++i) record_span(span("client.gather", 1000 + i));
  auto msg = flush();
  ASSERT_TRUE(msg);
  ASSERT_EQ(msg->spans.size(), kMaxSpansPerFlush);
  EXPECT_EQ(msg->spans.front().span_id, 1249u);  // newest first
  EXPECT_EQ(msg->spans.back().span_id, 1050u);
  // The 50 oldest spans, ids 1000 to 1049, are passed over for good, not kept for the next flush.
  EXPECT_FALSE(flush());
  std::vector<ClientMetricsPoint> samples{{1, 2.0, 3}};
  auto with_samples = take_flush("c", samples);
  ASSERT_TRUE(with_samples);
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(with_samples->metrics.size(), 1u);
  EXPECT_TRUE(with_samples->spans.empty());
}

TEST_F(Telemetry, EventsInOrderBoundedAndDroppedWithTheOwner) {
  // One push more than the queue holds: the last event is the one refused, since e0 is still at
  // the front below.
  for (int i = 0; i < 801; ++i) push_event("e" + std::to_string(i), std::nullopt, {});
  EXPECT_EQ(pending_events(), kMaxPendingEvents);
  auto msg = flush();
  ASSERT_TRUE(msg);
  ASSERT_EQ(msg->events.size(), kMaxEventsPerFlush);
  EXPECT_EQ(msg->events.front().kind, "e0");
  EXPECT_EQ(msg->events.back().kind, "e199");
  release_ownership();
  EXPECT_EQ(pending_events(), 0u);
  push_event("unowned", std::nullopt, {});
  EXPECT_EQ(pending_events(), 0u);
  // Takes ownership back so that TearDown has something to release.
  ASSERT_TRUE(try_take_ownership());
}

// The limit counts bytes: the arrow takes three, so a limit of 2 leaves an empty string.
TEST(TelemetryText, CutKeepsWholeCharacters) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"a\xc3\xa9", 2, "a"},  // would split the two-byte character
      {"a\xc3\xa9", 3, "a\xc3\xa9"},
      {"\xe2\x86\x92x", 2, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_text(c.text, c.max), c.want) << c.text << " " << c.max;
}

}  // namespace
}  // namespace lorvik::client::telemetry
