// The process-wide compression pool: a small data-parallel thread pool on which
// chunked containers are compressed and decompressed. Created once, at first
// use, with `LORVIK_COMPRESS_THREADS` threads named compress-0, compress-1, ...;
// never torn down. Safe to use from any number of threads at once.
#pragma once

#include <cstddef>
#include <functional>

#include "core/util/result.h"

namespace lorvik::comm {

inline constexpr const char* kPoolCreateFailed = "Failed to create compression thread pool";

// Runs body(i) for every i in [0, n) on the pool and blocks the caller until all
// have run. A body that returns false stops the indices not yet started. Fails
// with kPoolCreateFailed only when the pool has no thread at all.
Status run_on_compress_pool(size_t n, const std::function<bool(size_t)>& body);

// Whether the calling thread is one of the pool's own (a body must not wait
// for the pool).
bool on_compress_pool_thread();

// Threads the pool has (or would have): the setting, with 0 meaning one per CPU.
size_t get_compress_threads();

}  // namespace lorvik::comm
