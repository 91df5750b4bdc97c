// The binary message encoding: how one `Message` becomes the body of one
// frame and back. Positional and little-endian, with no names, tags, padding
// or version; each enum writes its variant index as an unsigned 32-bit value,
// each length and count is an unsigned 64-bit value, and records are their
// fields in `wire_fields()` order. Both ends must agree on message.h.
//
// Pure functions: safe from any thread. The decoder is fed untrusted bytes and
// never reads past the input, never reserves more than 1 MiB for a count it
// has not yet seen backed by input, and never recurses on input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/messages/message.h"
#include "core/util/result.h"

namespace lorvik {

enum class DecodeErrorKind : uint8_t {
  Io,                   // the input ended early, or a length exceeds it
  InvalidValue,         // a variant index beyond the enum's last variant
  InvalidTagEncoding,   // an option tag other than 0 or 1
  InvalidBoolEncoding,  // a boolean byte other than 0 or 1
  InvalidUtf8Encoding,  // a string whose bytes are not UTF-8
};

// Why a frame body did not decode; `message` is the whole text peers and logs
// show, `code` the kind of fault.
using DecodeError = BasicError<DecodeErrorKind>;

// Exact number of bytes `encode_message` produces for `msg`.
size_t encoded_size(const Message& msg);

// The encoding of `msg` in a new buffer allocated once at its exact size.
Bytes encode_message(const Message& msg);

// Appends the encoding of `msg` to `out`, growing it as needed (the comm layer
// batches several frames into one buffer).
void append_message(Bytes& out, const Message& msg);
// The same, for a caller that already has `encoded_size(msg)` at hand.
void append_message(Bytes& out, const Message& msg, size_t size);

// Decodes one message from the front of `bytes`; bytes after it are ignored.
Result<Message, DecodeError> decode_message(std::span<const uint8_t> bytes);

// The encoding of `msg` as consecutive pieces, joined exactly
// `encode_message(msg)`: every byte string of at least `min_piece` bytes (run
// specifications, value headers and buffers, borrowed buffers included) is a
// piece of its own over the message's storage, and the bytes between them
// are written into `written`. The pieces borrow from `msg` and `written`:
// neither may change or go while they are used.
struct EncodedPieces {
  Bytes written;
  // Empty when nothing was left in place: `written` is then the whole encoding.
  std::vector<std::span<const uint8_t>> pieces;
  size_t size = 0;  // the whole encoding
};
EncodedPieces encode_message_pieces(const Message& msg, size_t min_piece);

// Decodes like `decode_message`, except that a value whose buffers add up to
// at least `min_value_bytes`, and a byte string (a run specification) of at
// least that size, are not copied out of `bytes`: they are borrowed over
// `bytes`, kept alive by `owner`.
Result<Message, DecodeError> decode_message_adopting(std::span<const uint8_t> bytes, const BufferOwnerRef& owner,
                                                    size_t min_value_bytes);

// One value on its own, in the form a ReceiveData entry carries it: the
// header, then the count and bytes of each buffer (the owned ones, or the
// borrowed ones when it owns none). A GetDataResponse holds each value so.
Bytes encode_serialized_value(const SerializedValue& value);
Result<SerializedValue, DecodeError> decode_serialized_value(std::span<const uint8_t> bytes);

// Debug text for log lines: variant names and fields, strings quoted, e.g.
// `ToScheduler(QueryAllTaskStates { query_id: 7 })`.
void append_debug(std::string& out, const Message& msg);
void append_debug(std::string& out, const SchedulerMessage& msg);
void append_debug(std::string& out, const WorkerMessage& msg);
void append_debug(std::string& out, const ClientMessage& msg);
void append_debug(std::string& out, const SchedulerQueryResponse& msg);
void append_debug(std::string& out, const WorkerDataMessage& msg);

template <class T>
std::string debug_text(const T& msg) {
  std::string out;
  append_debug(out, msg);
  return out;
}

}  // namespace lorvik
