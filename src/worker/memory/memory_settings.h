// Every environment setting of the worker's memory handling, read in one
// go: the release policy's seven variables, the death-dump folder and the
// allocator's trim threshold.
//
// Read once per worker, when it is built, on the thread that builds it.
// Python's `os.environ[...] = ...` calls setenv without any lock of ours,
// and getenv racing setenv is undefined behaviour: a host that has an
// interpreter reads these while holding the interpreter lock (which every
// os.environ change holds too) and hands them to the worker, so the worker
// thread itself never reads the environment.
#pragma once

#include <optional>
#include <string>

#include "worker/memory/dump_files.h"
#include "worker/memory/memory_policy.h"

namespace lorvik::worker {

struct WorkerMemorySettings {
  MemoryPolicySettings policy;
  DumpLocation dump;
  // LORVIK_MALLOC_TRIM_THRESHOLD_BYTES, else MALLOC_TRIM_THRESHOLD_, as text.
  std::optional<std::string> trim_threshold;
};

WorkerMemorySettings read_worker_memory_settings();

}  // namespace lorvik::worker
