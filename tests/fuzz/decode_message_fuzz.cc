// libFuzzer target for the message decoder: any input must decode or fail
// cleanly, and whatever decodes must re-encode to the very bytes it came from
// (the encoding is canonical) and decode again. The decoder that borrows
// values' buffers from the input and the encoder that leaves large byte
// strings in place must agree with the plain ones byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <variant>

#include "core/messages/encoding.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "decode_message_fuzz: %s\n", what);
  std::abort();
}

struct Owner : lorvik::BufferOwner {};

// Map entries are re-encoded in hash order, which need not be the input order.
bool has_map(const lorvik::Message& m) {
  const auto* peer = std::get_if<lorvik::Message::PeerData>(&m);
  return peer && std::holds_alternative<lorvik::WorkerDataMessage::GetDataResponse>(peer->msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = lorvik::decode_message(std::span<const uint8_t>(data, size));
  // Every value with buffers borrows them (threshold 1); the owner must be
  // held by exactly those values.
  auto owner = std::make_shared<Owner>();
  auto adopted = lorvik::decode_message_adopting(std::span<const uint8_t>(data, size), owner, 1);
  if (adopted.ok() != first.ok()) die("the adopting decoder disagrees on success");
  if (!first.ok()) {
    if (first.error().message.empty()) die("error without text");
    if (adopted.error().message != first.error().message) die("the adopting decoder fails with another text");
    if (owner.use_count() != 1) die("a failed adopting decode kept the owner");
    return 0;
  }
  const lorvik::Bytes encoded = lorvik::encode_message(*first);
  if (encoded.size() != lorvik::encoded_size(*first)) die("size pass disagrees with write pass");
  if (encoded.size() > size) die("re-encoding is longer than the input");
  if (!has_map(*first) && std::memcmp(encoded.data(), data, encoded.size()) != 0) {
    die("re-encoding differs from the input");
  }
  if (!has_map(*first) && lorvik::encode_message(*adopted) != encoded) die("a borrowed value encodes differently");
  for (size_t min_piece : {size_t{1}, size_t{5}}) {
    const lorvik::EncodedPieces pieces = lorvik::encode_message_pieces(*first, min_piece);
    if (pieces.size != encoded.size()) die("pieces disagree on the size");
    lorvik::Bytes joined;
    if (pieces.pieces.empty()) {
      joined = pieces.written;
    } else {
      for (const auto& p : pieces.pieces) joined.insert(joined.end(), p.begin(), p.end());
    }
    if (!has_map(*first) && joined != encoded) die("the pieces do not join to the encoding");
  }
  auto second = lorvik::decode_message(encoded);
  if (!second.ok()) die("re-encoded message does not decode");
  const lorvik::Bytes again = lorvik::encode_message(*second);
  if (again.size() != encoded.size()) die("second round trip changed the size");
  if (!has_map(*second) && again != encoded) die("second round trip changed the bytes");
  return 0;
}
