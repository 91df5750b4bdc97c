// The stream connection's public face: the frame format every remote peer
// speaks, the process-wide byte counters and transfer gauge, and the framing
// helpers that need no stream.
//
// Frames (integers in frame headers big-endian):
//   0  u32 n, then n bytes: the binary encoding of one Message
//   1  a data-transfer frame, self-delimiting (see transfer.cc)
//   2  u32 n, then n bytes: a compression container holding that encoding
// Writers use type 0 up to 4095 bytes of encoding and type 2 from 4096.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "comm/comm.h"

namespace lorvik::comm {

inline constexpr uint8_t kFrameMessage = 0;
inline constexpr uint8_t kFrameTransfer = 1;
inline constexpr uint8_t kFrameCompressedMessage = 2;
// Encodings of at least this many bytes travel compressed (type 2).
inline constexpr size_t kCompressThreshold = 4096;
// The read buffer of every stream connection.
inline constexpr size_t kReadBufferSize = 262144;

// Bytes written completely / read exactly by every stream connection.
uint64_t stream_bytes_written();
uint64_t stream_bytes_read();

// Declared sizes of data-transfer payload read off streams and not yet given
// back by their consumer. The consumer subtracts each key's positive nbytes.
int64_t incoming_transfer_bytes();
void add_incoming_transfer_bytes(int64_t delta);

// The largest length a peer may declare for one frame body, key, header or
// buffer; larger declarations are refused before anything is allocated (an
// allocation this large is only reserved address space until bytes arrive). The
// same bound caps what a container may decompress to. Default 4 GiB.
inline constexpr uint64_t kDefaultMaxFrameLength = uint64_t{1} << 32;
uint64_t max_frame_length();
void set_max_frame_length(uint64_t bytes);

// 1 (store raw) when LORVIK_NO_COMPRESS or LORVIK_TCP_NO_COMPRESS is exactly
// "1", else 0 (compress). Reads the environment on every call.
int tcp_compression_policy();

// Appends one frame per message to `out`.
CommStatus frame_batch(const std::vector<Message>& msgs, std::vector<uint8_t>& out);

// ENOBUFS by code (55 on BSD and macOS, 105 on Linux) or by its text.
bool is_no_buffer_space(int os_code, std::string_view text);

}  // namespace lorvik::comm
