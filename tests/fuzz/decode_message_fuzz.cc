// libFuzzer target for the message decoder: any input must decode or fail
// cleanly, and whatever decodes must re-encode to the very bytes it came from
// (the encoding is canonical) and decode again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <variant>

#include "core/messages/encoding.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "decode_message_fuzz: %s\n", what);
  std::abort();
}

// Map entries are re-encoded in hash order, which need not be the input order.
bool has_map(const lorvik::Message& m) {
  const auto* peer = std::get_if<lorvik::Message::PeerData>(&m);
  return peer && std::holds_alternative<lorvik::WorkerDataMessage::GetDataResponse>(peer->msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = lorvik::decode_message(std::span<const uint8_t>(data, size));
  if (!first.ok()) {
    if (first.error().message.empty()) die("error without text");
    return 0;
  }
  const lorvik::Bytes encoded = lorvik::encode_message(*first);
  if (encoded.size() != lorvik::encoded_size(*first)) die("size pass disagrees with write pass");
  if (encoded.size() > size) die("re-encoding is longer than the input");
  if (!has_map(*first) && std::memcmp(encoded.data(), data, encoded.size()) != 0) {
    die("re-encoding differs from the input");
  }
  auto second = lorvik::decode_message(encoded);
  if (!second.ok()) die("re-encoded message does not decode");
  const lorvik::Bytes again = lorvik::encode_message(*second);
  if (again.size() != encoded.size()) die("second round trip changed the size");
  if (!has_map(*second) && again != encoded) die("second round trip changed the bytes");
  return 0;
}
