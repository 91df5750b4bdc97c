// libFuzzer target for the records blob decoder: any input decodes or fails
// with a text, within its limits; whatever decodes names only functions in
// its table and writes a whole arguments pickle. Seeds come from the package's
// Python blob writer (scripts/records_blob_seeds.py).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "core/pickle/pickle_emit.h"
#include "scheduler/expand/records_blob.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "records_blob_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lorvik::expand::DecodeLimits limits;
  limits.max_decoded_bytes = 64u << 20;
  const std::vector<std::optional<lorvik::SharedString>> groups = {lorvik::SharedString("g"), std::nullopt};
  const uint8_t def[] = {0x80, 0x04, 0x2e};
  auto r = lorvik::expand::decode_blob(std::span<const uint8_t>(data, size), groups, def, limits);
  if (!r.ok()) {
    if (r.error().what().empty()) die("an error without a text");
    return 0;
  }
  for (const auto& task : r->tasks) {
    if (task.function >= r->functions.size()) die("a function index past the table");
    const std::string_view key = r->key(task);
    if (key.empty() || key.front() != '(' || key.back() != ')') die("a key that is no tuple text");
    const auto args = r->arguments_pickle(task);
    if (!args.ok()) die("decoded slots that cannot be written");
    if (args->size() < 4 || (*args)[0] != 0x80 || (*args)[1] != 0x04 || args->back() != 0x2e) die("an arguments pickle cut short");
  }
  return 0;
}
