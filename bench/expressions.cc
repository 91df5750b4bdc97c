// The expander's pure half on a 1M-task records blob of four layers (a layer
// of sources made from two numbers each, then three layers each depending on
// the task of the same index below): decoding beside memcpy of the same
// bytes, and the whole pure expansion (decode, order, specs) per task.
// The figures through Python (the expression expanded on a scheduler beside
// the same graph sent as task records) are printed by bench/expressions.py.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/common.h"
#include "expand/blob_writer.h"
#include "scheduler/expand/expansion.h"

namespace {

using lorvik::bench::do_not_optimize;
using lorvik::bench::figure;
using lorvik::bench::seconds_since;
using lorvik::expand::test::BlobWriter;

constexpr uint32_t kWidth = 250'000;
constexpr int kLayers = 4;

std::vector<uint8_t> four_layers() {
  BlobWriter w;
  w.u8(1).u32(kLayers);
  for (int layer = 0; layer < kLayers; ++layer) {
    const std::string name = "layer-" + std::to_string(layer);
    w.u8(1).u32(1).str(name);
    if (layer == 0) {
      w.u32(0);
    } else {
      w.u32(1).str("layer-" + std::to_string(layer - 1));
    }
    w.u32(1).str("a function pickle of a typical size, some sixty bytes long....");
    w.u32(kWidth);
    for (uint32_t i = 0; i < kWidth; ++i) {
      w.u32(0).coord({i}).u8(0).u32(0);
      if (layer == 0) {
        w.u8(2).u8(4).u8(0).i64(i).u8(4).u8(0).i64(int64_t{i} + 1);
      } else {
        w.u8(1).u8(0).u32(0).coord({i});
      }
    }
  }
  return w.bytes;
}

template <class F>
double median_seconds(int runs, F&& f) {
  std::vector<double> s;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    s.push_back(seconds_since(t0));
  }
  std::sort(s.begin(), s.end());
  return s[s.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<uint8_t> blob = four_layers();
  if (argc > 1 && std::string_view(argv[1]) == "--decode-only") {
    // For profilers: decoding alone, repeated.
    for (int i = 0; i < 10; ++i) {
      auto d = lorvik::expand::decode_blob(blob, {}, std::vector<uint8_t>{'I'});
      if (!d.ok()) std::abort();
      do_not_optimize(d->tasks.size());
    }
    return 0;
  }
  const double tasks = double(kWidth) * kLayers;
  const std::vector<uint8_t> identity{'I'};
  std::printf("blob: %zu bytes, %.0f tasks\n", blob.size(), tasks);

  const double decode = median_seconds(3, [&] {
    auto d = lorvik::expand::decode_blob(blob, {}, identity);
    if (!d.ok()) std::abort();
    do_not_optimize(d->tasks.size());
  });
  std::vector<uint8_t> copy(blob.size());
  const double copying = median_seconds(5, [&] {
    std::memcpy(copy.data(), blob.data(), blob.size());
    do_not_optimize(copy[copy.size() / 2]);
  });
  figure("records blob decode (1M tasks)", decode / tasks * 1e9, "ns/task");
  figure("memcpy of the same bytes (peer)", copying / tasks * 1e9, "ns/task");

  // The stages of one expansion, split where the steps report themselves.
  struct Stages {
    double pending = 0, order = 0, specs = 0, total = 0;
  };
  std::vector<Stages> runs;
  for (int i = 0; i < 3; ++i) {
    Stages st;
    auto t0 = std::chrono::steady_clock::now();
    {
      auto pending = lorvik::expand::blob_to_pending(blob, {}, identity, {});
      if (!pending.ok()) std::abort();
      st.pending = seconds_since(t0);
      auto t1 = std::chrono::steady_clock::now();
      auto specs = lorvik::expand::build_specs(std::move(pending->tasks), 1, [&](std::string_view phase) {
        if (phase == "build_task_specs") {
          st.order = seconds_since(t1);
          t1 = std::chrono::steady_clock::now();
        }
      });
      if (!specs.ok()) std::abort();
      st.specs = seconds_since(t1);
      do_not_optimize(specs->size());
    }
    st.total = seconds_since(t0);
    runs.push_back(st);
  }
  std::sort(runs.begin(), runs.end(), [](const Stages& a, const Stages& b) { return a.total < b.total; });
  const Stages& m = runs[runs.size() / 2];
  std::printf("stages: decode into pending tasks %.3f s, order %.3f s, specs %.3f s (the rest: freeing)\n", m.pending,
              m.order, m.specs);
  figure("pure expansion: decode, order, specs (1M tasks)", m.total, "s");
  figure("pure expansion per task", m.total / tasks * 1e9, "ns/task");
  return 0;
}
