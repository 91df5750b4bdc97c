#include "worker/service/prior_death.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/util/utf8.h"

namespace lorvik::worker {

namespace {

constexpr std::string_view kPrefix = "lorvik-worker-sigterm-";
constexpr std::string_view kSuffix = ".json";

struct Candidate {
  std::string name;
  std::string worker;
  std::string text;
  uint64_t timestamp_ns = 0;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole file, when it is one of ours: a regular file of this user,
// opened without following a link, of a sane size.
std::optional<std::string> read_own_file(int dir_fd, const char* name) {
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxDumpBytes) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxDumpBytes) return std::nullopt;
  }
  return text;
}

// The dump's timestamp and worker, when the text is a dump.
std::optional<Candidate> parse_dump(std::string name, std::string text) {
  if (!utf8::is_valid(text)) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const auto& obj = doc.get_object();
  const auto* ts = obj.if_contains("timestamp_ns");
  if (ts == nullptr) return std::nullopt;
  Candidate c;
  // An integer written without fraction or exponent parses as an integer
  // kind; anything else (1.0, 1e3, a number beyond 64 bits) as a double.
  if (ts->is_uint64()) {
    c.timestamp_ns = ts->get_uint64();
  } else if (ts->is_int64() && ts->get_int64() >= 0) {
    c.timestamp_ns = static_cast<uint64_t>(ts->get_int64());
  } else {
    return std::nullopt;
  }
  if (const auto* w = obj.if_contains("worker"); w != nullptr && w->is_string()) {
    c.worker = std::string(w->get_string());
  }
  c.name = std::move(name);
  c.text = std::move(text);
  return c;
}

}  // namespace

std::optional<std::string> take_prior_death(const std::string& dir, std::string_view address, uint64_t now_ns) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return std::nullopt;
  std::vector<Candidate> recent;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (!utf8::is_valid(name) || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    auto text = read_own_file(::dirfd(listing), entry->d_name);
    if (!text) continue;
    auto c = parse_dump(std::string(name), std::move(*text));
    if (!c || c->timestamp_ns > now_ns || now_ns - c->timestamp_ns > kPriorDeathWindowNs) continue;
    recent.push_back(std::move(*c));
  }
  // First this worker's newest dump (the later one on a tie), else anyone's
  // oldest (the earlier one on a tie).
  const Candidate* chosen = nullptr;
  for (const auto& c : recent) {
    if (c.worker == address && (chosen == nullptr || c.timestamp_ns >= chosen->timestamp_ns)) chosen = &c;
  }
  if (chosen == nullptr) {
    for (const auto& c : recent) {
      if (chosen == nullptr || c.timestamp_ns < chosen->timestamp_ns) chosen = &c;
    }
  }
  std::optional<std::string> out;
  if (chosen != nullptr) {
    (void)::unlinkat(::dirfd(listing), chosen->name.c_str(), 0);
    out = chosen->text;
  }
  ::closedir(listing);
  return out;
}

}  // namespace lorvik::worker
