// The figures around spill storage: byte gauges, the disk bandwidth
// estimate and its override, the spill settings and byte sizes in logs.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/settings/settings.h"
#include "spill_fixture.h"
#include "worker/spill/format_bytes.h"
#include "worker/spill/io_metrics.h"
#include "worker/spill/settings.h"

namespace lorvik::worker {
namespace {

TEST(SpillMetricsTest, GaugesFollowTheirGuards) {
  auto metrics = std::make_shared<WorkerIoMetrics>();
  {
    CurrentBytes none(metrics, 0, Gauge::kSpillSerialized);
    CurrentBytes a(metrics, 100, Gauge::kSpillSerialized);
    CurrentBytes b(metrics, 7, Gauge::kUnspillDecompressed);
    EXPECT_EQ(metrics->gauge(Gauge::kSpillSerialized), 100u);
    CurrentBytes moved = std::move(a);
    EXPECT_EQ(metrics->gauge(Gauge::kSpillSerialized), 100u);
    b.release();
    EXPECT_EQ(metrics->gauge(Gauge::kUnspillDecompressed), 0u);
  }
  for (size_t g = 0; g < kGaugeCount; ++g) EXPECT_EQ(metrics->gauges[g].load(), 0u);
}

// Writes of at least 4 MiB that took time move the estimate a quarter of
// the way; the first one sets it; absurd samples and small writes do not count.
TEST(SpillMetricsTest, DiskBandwidthEstimate) {
  WorkerIoMetrics m;
  update_disk_bandwidth(m, 4194303, 1'000'000);
  update_disk_bandwidth(m, 8 << 20, 0);
  EXPECT_EQ(m.disk_bandwidth_bps.load(), 0.0);
  update_disk_bandwidth(m, 8'000'000, 8'000'000);  // 1e9 B/s
  EXPECT_DOUBLE_EQ(m.disk_bandwidth_bps.load(), 1e9);
  update_disk_bandwidth(m, 8'000'000, 4'000'000);  // 2e9 B/s
  EXPECT_DOUBLE_EQ(m.disk_bandwidth_bps.load(), 0.25 * 2e9 + 0.75 * 1e9);
  update_disk_bandwidth(m, 8'000'000, 1);  // 8e15 B/s: ignored
  EXPECT_DOUBLE_EQ(m.disk_bandwidth_bps.load(), 0.25 * 2e9 + 0.75 * 1e9);
}

TEST(SpillMetricsTest, BandwidthOverrideText) {
  EXPECT_EQ(settings::kDiskBandwidthGbps.parse("0.5"), 5e8);
  EXPECT_EQ(settings::kDiskBandwidthGbps.parse("2"), 2e9);
  for (const char* none : {" 2", "0", "-1", "abc", "", "NaN"}) {
    EXPECT_EQ(settings::kDiskBandwidthGbps.parse(std::string_view(none)), std::nullopt) << none;
  }
  EXPECT_EQ(settings::kDiskBandwidthGbps.parse(std::nullopt), std::nullopt);
}

// Switches are on for exactly "1" and are read at every use.
TEST(SpillMetricsTest, SwitchesAreReadAtEveryUse) {
  for (const char* off : {"true", "01", "1 ", "0"}) {
    testing::ScopedEnv fsync("LORVIK_SPILL_FSYNC", off);
    testing::ScopedEnv raw("LORVIK_SPILL_NO_COMPRESS", off);
    EXPECT_FALSE(spill_fsync_enabled()) << off;
    EXPECT_FALSE(spill_store_raw()) << off;
  }
  {
    testing::ScopedEnv fsync("LORVIK_SPILL_FSYNC", "1");
    EXPECT_TRUE(spill_fsync_enabled());
  }
  {
    testing::ScopedEnv raw("LORVIK_NO_COMPRESS", "1");
    EXPECT_TRUE(spill_store_raw());
  }
}

TEST(SpillMetricsTest, FormatBytes) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},   {1536, "1.5 KB"},
      {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {-2048, "-2.0 KB"}, {-5, "-5 B"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_bytes(n), text) << n;
}

}  // namespace
}  // namespace lorvik::worker
