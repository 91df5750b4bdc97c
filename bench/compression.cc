// Compression containers beside the raw codec calls and memcpy on the same
// 64 MiB (compressible and incompressible), and which codec the codec choice
// picks at loopback speed.
//
// Peers printed beside ours, in the same run:
//   memcpy                 the copy limit;
//   <codec> one-shot       one call of the codec on the whole buffer, one thread;
//   <codec> same-chunks    the codec on the same 128 KiB chunks, on as many plain
//                          threads as the compression pool has, writing into
//                          buffers allocated and touched before the clock starts;
//   <codec> same-chunks.fresh  the same, writing into one freshly allocated output
//                          per run, as any call that returns new memory must: the
//                          page faults of fresh memory are part of this line, and
//                          what the containers add on top of the codec is the
//                          difference between it and ours.
#include <arpa/inet.h>
#include <lz4.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "comm/codec_choice.h"
#include "comm/compress_pool.h"
#include "comm/compression.h"
#include "comm/compression_settings.h"

using namespace lorvik;
using namespace lorvik::comm;
using lorvik::bench::figure;

namespace {

// 67,108,864 bytes. It must fit in an int, as the LZ4 calls take int lengths, and be a multiple of
// 8, as main fills the random data in 8-byte steps. At 128 KiB a chunk it makes 512 chunks.
constexpr size_t kSize = 64 << 20;
constexpr double kMiB = 1024.0 * 1024.0;

// For example, 64 MiB in 0.01 s gives 6,400 MiB/s.
double mib_per_s(size_t bytes, double seconds_per_iter) { return bytes / kMiB / seconds_per_iter; }

// Returns the shortest of reps runs in seconds, since other load can only add time. Whatever fn
// allocates and frees counts too. The slower codec cases pass a smaller reps.
template <class Fn>
double best_of(Fn&& fn, int reps = 5) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, lorvik::bench::seconds_since(t0));
  }
  return best;
}

// The codec on the container's chunks over plain threads.
template <class Fn>
void same_chunks(size_t len, size_t chunk, size_t threads, Fn&& per_chunk) {
  // Rounds up so that a partial last chunk counts: a length of 300 with chunks of 128 gives 3
  // chunks, at offsets 0, 128 and 256, the last 44 bytes long.
  size_t n = (len + chunk - 1) / chunk;
  // Threads claim chunk numbers from this counter, so no chunk is done twice and a fast thread
  // simply takes more. A thread ends on drawing a number at or past n. As per_chunk runs on
  // several threads at once, it may write only to what belongs to its own chunk.
  std::atomic<size_t> next{0};
  std::vector<std::thread> ts;
  for (size_t t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < n;) per_chunk(i, i * chunk, std::min(chunk, len - i * chunk));
    });
  }
  // The join is what allows per_chunk to borrow the caller's locals. Starting and joining the
  // threads is part of what best_of times.
  for (auto& t : ts) t.join();
}

// Bytes per second over a TCP loopback connection (raw sockets, 256 MiB).
double loopback_bps() {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  // Binding with port 0 lets the kernel choose, and getsockname then writes the chosen port back
  // into a for the connect below.
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al) != 0) {
    // A result of 0 means the link could not be measured. In main it reaches decide as the same
    // 0.0 that stands for a stream without a known bandwidth.
    return 0;
  }
  int cs = socket(AF_INET, SOCK_STREAM, 0);
  // The connect returns before accept is called, because the kernel completes it from the listen
  // backlog. That lets one thread do both in turn.
  if (connect(cs, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  int ss = accept(ls, nullptr, nullptr);
  constexpr size_t total = 256 << 20;
  std::vector<char> buf(1 << 20, 'x');
  auto t0 = std::chrono::steady_clock::now();
  // Writing needs its own thread: the sockets block, and 256 MiB is far more than their buffers
  // hold, so a single thread would stall in write with nobody reading.
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < total) {
      // A write may take fewer bytes than offered, so only the returned count is added. The min
      // keeps the last write from going past the total.
      ssize_t n = write(cs, buf.data(), std::min(buf.size(), total - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  std::vector<char> rbuf(1 << 20);
  size_t got = 0;
  while (got < total) {
    ssize_t n = read(ss, rbuf.data(), rbuf.size());
    // Stops on end of stream or error. The rate is then worked out from the bytes that did arrive.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  double secs = lorvik::bench::seconds_since(t0);
  // The writer still uses cs and buf, so it must end before the socket is closed.
  writer.join();
  close(cs);
  close(ss);
  close(ls);
  return got / secs;
}

const char* codec_name(Codec c) {
  switch (c.number) {
    case CodecNumber::Raw: return "raw";
    case CodecNumber::Lz4: return "lz4";
    case CodecNumber::ShuffledLz4: return "shuffled-lz4";
    case CodecNumber::Zstd: return "zstd";
    case CodecNumber::ShuffledZstd: return "shuffled-zstd";
  }
  // Reached only for a number outside the listed codecs. With no default case, a compiler can warn
  // when a new codec is not handled.
  return "?";
}

// Prints the whole set of figures for one input. The input must be kSize bytes long, because the
// raw calls below use kSize as its length.
void run(const std::string& label, const std::vector<uint8_t>& data) {
  Bytes in(data);
  const size_t chunk = compression_settings().chunk_size;
  const size_t threads = get_compress_threads();
  // 64 + 4 + 1 = 69 MiB, more than the worst case of either codec on 64 MiB, so one-shot
  // compression of incompressible data still fits. The vector zeroes its memory, so its pages are
  // touched before any timing.
  std::vector<uint8_t> dst(kSize + kSize / 16 + (1 << 20));

  figure(label + ".memcpy", mib_per_s(kSize, best_of([&] {
           std::memcpy(dst.data(), in.data(), kSize);
           lorvik::bench::do_not_optimize(dst);
         })),
         "MiB/s");

  for (uint8_t itemsize : {4, 8}) {
    figure(label + ".shuffle" + std::to_string(itemsize), mib_per_s(kSize, best_of([&] {
             ByteBuffer s = shuffle(in, itemsize);
             lorvik::bench::do_not_optimize(s);
           })),
           "MiB/s");
  }

  // Raw container: one copy plus the CRC; opening it checks the CRC, no copy.
  ByteBuffer rc = raw(in);
  figure(label + ".raw_container.write", mib_per_s(kSize, best_of([&] { (void)raw(in); })), "MiB/s");
  figure(label + ".raw_container.open", mib_per_s(kSize, best_of([&] {
           auto r = decompress(rc.span());
           lorvik::bench::do_not_optimize(r);
         })),
         "MiB/s");

  // LZ4.
  ByteBuffer lz = compress_parallel(in);
  // Compressed size over original size: 0.5 means half, and a value just above 1 means the data
  // grew by the container's overhead.
  figure(label + ".lz4.ratio", static_cast<double>(lz.size()) / kSize, "");
  figure(label + ".lz4.one-shot.compress", mib_per_s(kSize, best_of([&] {
           LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(dst.data()),
                                static_cast<int>(kSize), static_cast<int>(dst.size()));
         }, 3)),
         "MiB/s");
  {
    std::vector<char> whole(LZ4_compressBound(static_cast<int>(kSize)));
    // The compressed length is kept because LZ4_decompress_safe needs the exact size of the block,
    // not that of the buffer.
    int wn = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), whole.data(), static_cast<int>(kSize),
                                  static_cast<int>(whole.size()));
    figure(label + ".lz4.one-shot.decompress", mib_per_s(kSize, best_of([&] {
             LZ4_decompress_safe(whole.data(), reinterpret_cast<char*>(dst.data()), wn, static_cast<int>(kSize));
           })),
           "MiB/s");
  }
  // One buffer per chunk, each of the worst-case size, so threads never share an output. For
  // 131,072-byte chunks the bound is 131,602 bytes.
  std::vector<std::vector<char>> lzbufs((kSize + chunk - 1) / chunk,
                                        std::vector<char>(LZ4_compressBound(static_cast<int>(chunk))));
  // Filled by the same-chunks compression just below and read by both same-chunks decompressions,
  // so that case has to run first.
  std::vector<int> lzlens(lzbufs.size());
  figure(label + ".lz4.same-chunks.compress", mib_per_s(kSize, best_of([&] {
           same_chunks(kSize, chunk, threads, [&](size_t i, size_t off, size_t len) {
             lzlens[i] = LZ4_compress_default(reinterpret_cast<const char*>(in.data() + off), lzbufs[i].data(),
                                              static_cast<int>(len), static_cast<int>(lzbufs[i].size()));
           });
         })),
         "MiB/s");
  figure(label + ".lz4.same-chunks.fresh.compress", mib_per_s(kSize, best_of([&] {
           // Chunk i is written at 12 + i * slot with slot - 8 bytes of room. The last one
           // therefore ends at 12 + 512 * slot - 8, exactly the slot * 512 + 4 bytes allocated for
           // 512 chunks. The three constants must change together.
           size_t slot = LZ4_compressBound(static_cast<int>(chunk)) + 8;
           std::unique_ptr<char, decltype(&std::free)> out(
               static_cast<char*>(std::malloc(slot * lzbufs.size() + 4)), &std::free);
           // The compressed lengths are dropped here; the decompression cases use the blocks and
           // lengths of the case above.
           same_chunks(kSize, chunk, threads, [&](size_t i, size_t off, size_t len) {
             LZ4_compress_default(reinterpret_cast<const char*>(in.data() + off), out.get() + 12 + i * slot,
                                  static_cast<int>(len), static_cast<int>(slot - 8));
           });
         })),
         "MiB/s");
  figure(label + ".lz4.container.compress", mib_per_s(kSize, best_of([&] { (void)compress_parallel(in); })),
         "MiB/s");
  figure(label + ".lz4.same-chunks.decompress", mib_per_s(kSize, best_of([&] {
           same_chunks(kSize, chunk, threads, [&](size_t i, size_t off, size_t len) {
             // Each chunk is unpacked at its own offset in the original, so the threads write to
             // separate ranges of dst.
             LZ4_decompress_safe(lzbufs[i].data(), reinterpret_cast<char*>(dst.data() + off), lzlens[i],
                                 static_cast<int>(len));
           });
         })),
         "MiB/s");
  figure(label + ".lz4.same-chunks.fresh.decompress", mib_per_s(kSize, best_of([&] {
           std::unique_ptr<char, decltype(&std::free)> out(static_cast<char*>(std::malloc(kSize)), &std::free);
           same_chunks(kSize, chunk, threads, [&](size_t i, size_t off, size_t len) {
             LZ4_decompress_safe(lzbufs[i].data(), out.get() + off, lzlens[i], static_cast<int>(len));
           });
         })),
         "MiB/s");
  figure(label + ".lz4.container.decompress", mib_per_s(kSize, best_of([&] {
           auto r = decompress(lz.span());
           // Stops the program on a failed or short result, which would otherwise be printed as a
           // very fast decompression.
           if (!r.ok() || r->size() != kSize) std::abort();
         })),
         "MiB/s");

  // zstd.
  ByteBuffer zc = compress_zstd(in);
  // The raw zstd calls below share this level, so they differ from each other in chunking and
  // memory only.
  int level = compression_settings().zstd_level;
  figure(label + ".zstd.ratio", static_cast<double>(zc.size()) / kSize, "");
  figure(label + ".zstd.one-shot.compress", mib_per_s(kSize, best_of([&] {
           ZSTD_compress(dst.data(), dst.size(), in.data(), kSize, level);
         }, 2)),
         "MiB/s");
  {
    std::vector<uint8_t> whole(ZSTD_compressBound(kSize));
    size_t wn = ZSTD_compress(whole.data(), whole.size(), in.data(), kSize, level);
    figure(label + ".zstd.one-shot.decompress", mib_per_s(kSize, best_of([&] {
             ZSTD_decompress(dst.data(), kSize, whole.data(), wn);
           }, 3)),
           "MiB/s");
  }
  std::vector<std::vector<uint8_t>> zbufs((kSize + chunk - 1) / chunk,
                                          std::vector<uint8_t>(ZSTD_compressBound(chunk)));
  // As with LZ4, the compression case below must run before the decompressions that read these
  // lengths.
  std::vector<size_t> zlens(zbufs.size());
  figure(label + ".zstd.same-chunks.compress", mib_per_s(kSize, best_of([&] {
           same_chunks(kSize, chunk, threads, [&](size_t i, size_t off, size_t len) {
             // Each thread makes one context and reuses it for the chunks it claims. As
             // same_chunks starts new threads on each run, making the contexts is part of the
             // timed work.
             thread_local ZSTD_CCtx* cctx = ZSTD_createCCtx();
             zlens[i] = ZSTD_compressCCtx(cctx, zbufs[i].data(), zbufs[i].size(), in.data() + off, len, level);
           });
         }, 3)),
         "MiB/s");
  figure(label + ".zstd.same-chunks.fresh.compress", mib_per_s(kSize, best_of([&] {
           // The same layout as for LZ4 with other constants: the last chunk ends at 28 + n * slot
           // - 8, which is the n * slot + 20 bytes allocated.
           size_t slot = ZSTD_compressBound(chunk) + 8;
           std::unique_ptr<uint8_t, decltype(&std::free)> out(
               static_cast<uint8_t*>(std::malloc(slot * zbufs.size() + 20)), &std::free);
           same_chunks(kSize, chunk, threads, [&](size_t i, size_t off, size_t len) {
             thread_local ZSTD_CCtx* cctx = ZSTD_createCCtx();
             ZSTD_compressCCtx(cctx, out.get() + 28 + i * slot, slot - 8, in.data() + off, len, level);
           });
         }, 3)),
         "MiB/s");
  figure(label + ".zstd.container.compress", mib_per_s(kSize, best_of([&] { (void)compress_zstd(in); }, 3)),
         "MiB/s");
  figure(label + ".zstd.same-chunks.decompress", mib_per_s(kSize, best_of([&] {
           same_chunks(kSize, chunk, threads, [&](size_t i, size_t off, size_t len) {
             thread_local ZSTD_DCtx* dctx = ZSTD_createDCtx();
             ZSTD_decompressDCtx(dctx, dst.data() + off, len, zbufs[i].data(), zlens[i]);
           });
         })),
         "MiB/s");
  figure(label + ".zstd.same-chunks.fresh.decompress", mib_per_s(kSize, best_of([&] {
           // A new block for each run, so the first touch of its pages is timed, where the case
           // above reuses dst.
           std::unique_ptr<uint8_t, decltype(&std::free)> out(static_cast<uint8_t*>(std::malloc(kSize)), &std::free);
           same_chunks(kSize, chunk, threads, [&](size_t i, size_t off, size_t len) {
             thread_local ZSTD_DCtx* dctx = ZSTD_createDCtx();
             ZSTD_decompressDCtx(dctx, out.get() + off, len, zbufs[i].data(), zlens[i]);
           });
         })),
         "MiB/s");
  figure(label + ".zstd.container.decompress", mib_per_s(kSize, best_of([&] {
           auto r = decompress(zc.span());
           if (!r.ok() || r->size() != kSize) std::abort();
         })),
         "MiB/s");
}

}  // namespace

int main() {
  std::vector<uint8_t> random(kSize);
  // A fixed seed gives the same bytes in each run of the program, so figures can be compared
  // between runs.
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < kSize; i += 8) {
    uint64_t v = rng();
    std::memcpy(random.data() + i, &v, 8);
  }
  // Slowly varying single-precision floats: compressible, as array data often is.
  std::vector<uint8_t> floats(kSize);
  for (size_t i = 0; i < kSize / 4; ++i) {
    // Values stay between about 275 and 285, so sign and exponent are the same throughout and the
    // high bytes vary little. Grouping bytes by position, as shuffling with item size 4 does,
    // brings those similar bytes together.
    float f = std::sin(static_cast<float>(i) * 0.001f) * 5.0f + 280.0f;
    std::memcpy(floats.data() + 4 * i, &f, 4);
  }
  std::printf("compression pool threads: %zu, chunk %zu bytes\n", get_compress_threads(),
              compression_settings().chunk_size);
  run("compressible", floats);
  run("incompressible", random);

  const ThroughputTable& t = throughput_table();
  figure("table.lz4", t.bps[0] / kMiB, "MiB/s");
  figure("table.zstd", t.bps[1] / kMiB, "MiB/s");
  figure("table.shuffled_lz4", t.bps[2] / kMiB, "MiB/s");
  figure("table.shuffled_zstd", t.bps[3] / kMiB, "MiB/s");

  double loop = loopback_bps();
  figure("loopback.tcp", loop / kMiB, "MiB/s");
  const size_t chunk = compression_settings().chunk_size;
  for (auto [label, data] : {std::pair{"compressible", &floats}, std::pair{"incompressible", &random}}) {
    Bytes in(*data);
    // Sampled once per data set: the link does not affect the ratios, so the loop below varies
    // only the bandwidth given to decide.
    RatioEstimates e = sample_estimates(in, true, 4, chunk, compression_settings().zstd_level);
    // Bandwidths are in bytes per second: 10 Gbit/s is 10e9 / 8 = 1.25e9.
    for (auto [link, bw] : {std::pair{"stream (no bandwidth)", 0.0}, std::pair{"loopback", loop},
                            std::pair{"10 Gbit/s", 1.25e9}, std::pair{"1 Gbit/s", 1.25e8}}) {
      std::printf("choice: %s data, item size 4, %s link -> %s\n", label, link,
                  codec_name(decide(kSize, e, 4, bw)));
      // Works on a copy, so the next link still sees the shuffled estimates. They are cleared
      // because shuffling one-byte items changes nothing, which leaves only the plain codecs to
      // choose from.
      RatioEstimates plain = e;
      plain.shuffle_lz4.reset();
      plain.shuffle_zstd.reset();
      std::printf("choice: %s data, item size 1, %s link -> %s\n", label, link,
                  codec_name(decide(kSize, plain, 1, bw)));
    }
  }
  return 0;
}
