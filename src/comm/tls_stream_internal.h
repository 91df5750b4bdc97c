// The byte stream of a "tls://" connection: OpenSSL over a TCP socket
// through a BIO of our own, so that records are sealed and opened in runs
// and move through the socket in large reads and writes rather than one
// system call per record. Includes Asio and OpenSSL; internal to the comm
// library.
#pragma once

#include <openssl/ssl.h>

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "comm/stream_internal.h"

namespace lorvik::comm {

class TlsByteStream;

// A TLS endpoint over `socket` with a new session of `ctx`, not yet
// handshaken: the caller sets its peer checks on ssl() and runs handshake().
// Null when OpenSSL cannot make the session (its error is queued).
std::unique_ptr<TlsByteStream> make_tls_byte_stream(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx, bool server);

class TlsByteStream final : public ByteStream {
 public:
  struct Parts;
  explicit TlsByteStream(std::unique_ptr<Parts> parts);
  ~TlsByteStream() override;

  SSL* ssl() const;
  // The socket the handshake deadline watches; it stays where it is.
  boost::asio::ip::tcp::socket::lowest_layer_type& socket();

  // Runs the handshake of the side given at creation. The error is the one
  // Asio's TLS stream reports for the same failure (OpenSSL's error in the
  // SSL category, stream_truncated when the peer closes first, or the
  // socket's), for handshake_error_text.
  Task<error_code> handshake();

  Task<std::pair<error_code, size_t>> read_some(std::span<uint8_t> dst) override;
  Task<std::pair<error_code, size_t>> write_all(std::span<const boost::asio::const_buffer> buffers) override;
  void interrupt_reads() override;
  void shutdown() override;
  boost::asio::any_io_executor executor() const override;

 private:
  // Shared with the pool jobs that seal for it.
  std::shared_ptr<Parts> p_;
};

}  // namespace lorvik::comm
