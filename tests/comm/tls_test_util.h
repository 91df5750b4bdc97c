// Helpers for the TLS and WebSocket tests: certificate material on disk in a
// private temporary directory, pairs of connections made through any
// transport, and a child process with pipes (the openssl tool).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "comm/tcp_internal.h"
#include "comm/tls.h"
#include "comm/tls_internal.h"
#include "comm/transport_select.h"
#include "comm_test_util.h"

extern char** environ;

namespace lorvik::comm::testing {

// A fresh directory, removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lorvik-tls-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Writes `text` to a new file and returns its path.
  std::string write(const std::string& name, const std::string& text) const {
    const std::string p = file(name);
    FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + p);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return p;
  }

 private:
  std::filesystem::path path_;
};

inline std::string load_file(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot read " + path);
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// A generated certificate and key, as PEM text and as files.
struct Identity {
  std::string cert_pem;
  std::string key_pem;
  std::string cert;  // path
  std::string key;   // path
};

// Material for `names`; the key file is written 0600.
inline Identity make_identity(const TempDir& dir, const std::string& label, std::vector<std::string> names,
                              const std::string& not_before = "19750101000000Z",
                              const std::string& not_after = "40960101000000Z") {
  auto pems = generate_pems_with_validity(std::move(names), not_before, not_after);
  if (!pems.ok()) throw std::runtime_error(pems.error().to_string());
  Identity id{pems->first, pems->second, dir.write(label + ".crt", pems->first), dir.file(label + ".key")};
  auto written = write_private_file(id.key, id.key_pem);
  if (!written.ok()) throw std::runtime_error(written.error().to_string());
  return id;
}

inline std::optional<std::string> opt(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// Transport options naming these files; empty paths are absent.
inline TransportTlsOptions tls_files(const std::string& cert, const std::string& key, const std::string& ca) {
  TransportTlsOptions o;
  o.tls_cert = opt(cert);
  o.tls_key = opt(key);
  o.tls_ca_file = opt(ca);
  return o;
}

// TlsConfig::from_files that must succeed; empty paths are absent.
inline TlsConfig load_config(const std::string& cert, const std::string& key, const std::string& ca) {
  auto config = TlsConfig::from_files(opt(cert), opt(key), opt(ca));
  if (!config.ok()) throw std::runtime_error(config.error().to_string());
  return std::move(config).value();
}

// A listener and a dialled connection through the given transports: the
// dialler's result, and the accepted side once the handshake finished.
struct Dialled {
  CommResult<std::unique_ptr<Comm>> client;
  Pending<CommResult<std::unique_ptr<Comm>>> accepted;
};

inline Dialled dial(runtime::EventLoop& loop, Listener& listener, const Transport& client,
                    const std::string& address) {
  auto accepted = start(loop, listener.accept());
  auto dialled = run(loop, client.connect(address));
  return Dialled{std::move(dialled), accepted};
}

// Sends one message each way and checks both arrive intact.
inline void expect_round_trip(runtime::EventLoop& loop, const Comm& a, const Comm& b) {
  ASSERT_TRUE(run(loop, a.send(client_closed("ping"))).ok());
  auto got = run(loop, b.recv());
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(encoded(*got), encoded(client_closed("ping")));
  ASSERT_TRUE(run(loop, b.send(client_closed("pong"))).ok());
  auto back = run(loop, a.recv());
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(encoded(*back), encoded(client_closed("pong")));
}

// A child process with its standard input and output on pipes (standard
// error joins standard output). Killed and reaped when dropped.
class Subprocess {
 public:
  explicit Subprocess(const std::vector<std::string>& argv) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    fcntl(stdout_, F_SETFL, O_NONBLOCK);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Subprocess() {
    if (stdin_ >= 0) ::close(stdin_);
    ::close(stdout_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
      if (n <= 0) throw std::runtime_error("write to child failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Everything the child wrote so far (reads what is ready, never waits).
  const std::string& output() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, static_cast<size_t>(n));
    }
    return out_;
  }
  // Runs `loop` until the child's output holds `needle`.
  void wait_for_output(runtime::EventLoop& loop, std::string_view needle) {
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (output().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("child never printed the expected text; output so far: " + out_);
      }
      settle(loop, std::chrono::milliseconds(2));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string out_;
};

// The TCP endpoint of a listener's address ("tls://1.2.3.4:5", "ws://1.2.3.4:5/path").
inline boost::asio::ip::tcp::endpoint endpoint_of(std::string_view address) {
  if (const size_t scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  address = address.substr(0, address.find('/'));
  auto parts = tcp_detail::split_address(address);
  if (!parts) throw std::runtime_error("no endpoint in " + std::string(address));
  return {boost::asio::ip::make_address(parts->first), parts->second};
}

// A peer that connects and never says a word.
inline boost::asio::ip::tcp::socket silent_peer(runtime::EventLoop& loop, std::string_view address) {
  boost::asio::ip::tcp::socket s(loop.executor());
  s.connect(endpoint_of(address));
  return s;
}

// Runs `loop` until the other side closes `s`; the read's error.
inline error_code wait_closed(runtime::EventLoop& loop, boost::asio::ip::tcp::socket& s) {
  auto read = [](boost::asio::ip::tcp::socket& sock) -> Task<error_code> {
    char byte = 0;
    auto [ec, n] = co_await sock.async_read_some(boost::asio::buffer(&byte, 1),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  };
  return run(loop, read(s));
}

// A TLS-terminating proxy in front of a plain listener, as deployments put
// one in front of a WebSocket listener. Accepts from the first `start` on
// the loop; dropping it stops accepting (open relays end with their sockets).
class TlsProxy {
 public:
  TlsProxy(runtime::EventLoop& loop, const Identity& id, boost::asio::ip::tcp::endpoint backend)
      : state_(std::make_shared<State>(loop, id, backend)) {
    runtime::spawn_detached(loop.executor(), accept_loop(state_), "tls proxy");
  }
  ~TlsProxy() {
    error_code ignored;
    state_->acceptor.close(ignored);
  }
  uint16_t port() const { return state_->acceptor.local_endpoint().port(); }

 private:
  using tcp = boost::asio::ip::tcp;
  using SslStream = boost::asio::ssl::stream<tcp::socket>;
  struct State {
    State(runtime::EventLoop& loop, const Identity& id, tcp::endpoint b)
        : ctx(boost::asio::ssl::context::tls_server),
          acceptor(loop.executor(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          backend(b) {
      ctx.use_certificate_chain_file(id.cert);
      ctx.use_private_key_file(id.key, boost::asio::ssl::context::pem);
    }
    boost::asio::ssl::context ctx;
    tcp::acceptor acceptor;
    tcp::endpoint backend;
  };

  template <class From, class To>
  static Task<void> pump(std::shared_ptr<From> from, std::shared_ptr<To> to) {
    char buf[65536];
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await boost::asio::async_write(*to, boost::asio::buffer(buf, n),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      if (wec) break;
    }
    error_code ignored;
    from->lowest_layer().close(ignored);
    to->lowest_layer().close(ignored);
  }

  static Task<void> relay(std::shared_ptr<State> state, tcp::socket socket) {
    auto front = std::make_shared<SslStream>(std::move(socket), state->ctx);
    auto [hs] = co_await front->async_handshake(SslStream::server, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (hs) co_return;
    auto back = std::make_shared<tcp::socket>(state->acceptor.get_executor());
    auto [cec] = co_await back->async_connect(state->backend, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (cec) co_return;
    auto ex = state->acceptor.get_executor();
    runtime::spawn_detached(ex, pump(front, back), "proxy up");
    runtime::spawn_detached(ex, pump(back, front), "proxy down");
  }

  static Task<void> accept_loop(std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, socket] = co_await state->acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      runtime::spawn_detached(state->acceptor.get_executor(), relay(state, std::move(socket)), "proxy relay");
    }
  }

  std::shared_ptr<State> state_;
};

// The trust anchor every "wss://" connection of the test process uses: the
// outer TLS configuration takes the system's public roots once per process,
// and OpenSSL reads them from SSL_CERT_FILE when it is set.
inline const Identity& public_ca() {
  static TempDir dir;
  static const Identity id = [] {
    Identity made = make_identity(dir, "public", {"localhost", "127.0.0.1"});
    env::env_set("SSL_CERT_FILE", made.cert);
    return made;
  }();
  return id;
}

// Runs a command to its end; its exit status (-1 when it could not start).
inline int run_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The openssl command-line tool, or empty when it is not installed.
inline std::string openssl_tool() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string p = std::string(dir) + "/openssl";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

}  // namespace lorvik::comm::testing
