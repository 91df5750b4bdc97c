#include "worker/memory/dump_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/settings/settings.h"
#include "core/util/text.h"
#include "core/util/utf8.h"
#include "worker/spill/settings.h"
#include "worker/spill/spill_directory.h"
#include "worker/spill/spill_internal.h"

namespace lorvik::worker {

namespace {

// Same-named files (two workers of one process in the same nanosecond) move
// on to the next number this many times.
constexpr int kCreateAttempts = 16;

uint64_t wall_now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

std::string dump_file_name(uint64_t pid, uint64_t time_ns) {
  return str_cat(kDumpFilePrefix, pid, "-", time_ns, kDumpFileSuffix);
}

// One write(2) per piece until all of it is out, so the line is not split
// among other threads' output; standard-error failures are ignored.
void write_stderr(std::string_view text) {
  std::fflush(stderr);
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void write_error_line(std::string_view path, std::string_view error) {
  write_stderr(str_cat("LORVIK_WORKER_SIGTERM_DUMP_WRITE_ERROR path=", path, " error=", error, "\n"));
}

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fs::os_error_text(errno));
    }
    if (n == 0) return Error("failed to write whole buffer");
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

struct Candidate {
  std::string name;
  std::string worker;
  std::string text;
  uint64_t timestamp_ns = 0;
};

// The whole file when it is one of ours: a regular file of this user,
// opened without following a link, no larger than the cap.
std::optional<std::string> read_own_file(int dir_fd, const char* name) {
  fs::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxDumpReadBytes) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Grown since the size was checked.
    if (text.size() > kMaxDumpReadBytes) return std::nullopt;
  }
  return text;
}

std::optional<Candidate> parse_dump(std::string name, std::string text) {
  if (!utf8::is_valid(text)) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const auto& obj = doc.get_object();
  const auto* ts = obj.if_contains("timestamp_ns");
  if (ts == nullptr) return std::nullopt;
  Candidate c;
  // An integer written without fraction or exponent parses as one of the
  // integer kinds; 1.0, 1e3 or a number beyond 64 bits as a double.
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

void append_u_escape(std::string& out, uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xf];
}

}  // namespace

std::string default_dump_directory(const std::string& temp_dir) {
  return str_cat(temp_dir, "/lorvik-death-dumps-", ::geteuid());
}

DumpLocation read_dump_location() {
  if (auto dir = settings::kDeathDumpDir.read()) return DumpLocation{*dir, false};
  return DumpLocation{default_dump_directory(temp_directory()), true};
}

std::string write_dump(Json doc, const DumpLocation& where) {
  const uint64_t pid = static_cast<uint64_t>(::getpid());
  uint64_t time_ns = wall_now_ns();
  std::string path = str_cat(where.dir, "/", dump_file_name(pid, time_ns));

  std::string text;
  try {
    doc.set("dump_path", Json::str(path));
    text = doc.dump();
  } catch (const std::bad_alloc& e) {
    text = str_cat(R"({"kind":"lorvik_worker_sigterm_dump","serialization_error":)");
    append_json_string(text, e.what());
    text += '}';
  }
  write_stderr(str_cat("LORVIK_WORKER_SIGTERM_DUMP ", text, "\n"));

  Result<int> dir = open_user_directory(where.dir, where.per_user_default);
  if (!dir.ok()) {
    write_error_line(path, dir.error().message);
    // Never written through a directory that failed its checks.
    write_error_line(path, "the dump directory is unusable");
    return path;
  }
  fs::UniqueFd dir_fd(*dir);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string name = dump_file_name(pid, time_ns);
    fs::UniqueFd fd(
        ::openat(dir_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno == EEXIST && time_ns < std::numeric_limits<uint64_t>::max()) {
      ++time_ns;
      continue;
    }
    if (attempt > 0) path = str_cat(where.dir, "/", name);
    if (!fd.valid()) {
      write_error_line(path, fs::os_error_text(errno));
      return path;
    }
    Status written = write_all(fd.get(), text);
    if (!written.ok()) write_error_line(path, written.error().message);
    return path;
  }
  write_error_line(path, fs::os_error_text(EEXIST));
  return path;
}

std::string escape_dump_text(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  size_t pos = 0;
  while (pos < json.size()) {
    const auto c = static_cast<unsigned char>(json[pos]);
    if (!in_string) {
      if (c == '"') in_string = true;
      // Blanks between tokens go; nothing else outside a string can be
      // anything but printable ASCII in valid JSON.
      if (c > 0x20 && c < 0x7f) out += static_cast<char>(c);
      ++pos;
      continue;
    }
    if (c == '\\' && pos + 1 < json.size() && json[pos + 1] > 0x20 && json[pos + 1] < 0x7f) {
      out += json.substr(pos, 2);
      pos += 2;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += '"';
      ++pos;
      continue;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    utf8::Step step = utf8::next(json, pos);
    if (!step.ok) {
      append_u_escape(out, 0xfffd);
      pos += step.length;
      continue;
    }
    pos += step.length;
    uint32_t cp = static_cast<uint32_t>(step.code_point);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u_escape(out, 0xd800 + (cp >> 10));
      append_u_escape(out, 0xdc00 + (cp & 0x3ff));
    } else {
      append_u_escape(out, cp);
    }
  }
  return out;
}

std::optional<std::string> take_prior_death(const std::string& dir, std::string_view address, uint64_t now_ns) {
  fs::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return std::nullopt;
  // Dumps are only taken from a directory of this user's.
  struct stat st {};
  if (::fstat(dir_fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  // A listing of its own descriptor; dir_fd stays for the reads.
  DIR* listing = ::fdopendir(::dup(dir_fd.get()));
  if (listing == nullptr) return std::nullopt;
  std::vector<Candidate> recent;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (name.size() < kDumpFilePrefix.size() + kDumpFileSuffix.size() || !utf8::is_valid(name) ||
        !name.starts_with(kDumpFilePrefix) || !name.ends_with(kDumpFileSuffix)) {
      continue;
    }
    auto text = read_own_file(dir_fd.get(), entry->d_name);
    if (!text) continue;
    auto c = parse_dump(std::string(name), std::move(*text));
    if (!c || c->timestamp_ns > now_ns || now_ns - c->timestamp_ns > kPriorDeathWindowNs) continue;
    recent.push_back(std::move(*c));
  }
  ::closedir(listing);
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
  if (chosen == nullptr) return std::nullopt;
  (void)::unlinkat(dir_fd.get(), chosen->name.c_str(), 0);
  return escape_dump_text(chosen->text);
}

}  // namespace lorvik::worker
