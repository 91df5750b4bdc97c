#include "worker/memory/sigterm.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "worker/spill/spill_internal.h"

namespace lorvik::worker {

namespace {

constexpr size_t kMaxSubscribers = 256;

// Read by the handler: plain lock-free atomics only. A slot holds a
// subscriber's write end plus one, so the zero-initialised array is empty.
std::array<std::atomic<int>, kMaxSubscribers> g_write_fds_plus_one{};
std::atomic<int> g_in_handler{0};
std::atomic<uint64_t> g_received{0};

// Subscribing, leaving and the dump barrier.
enum class Phase : uint8_t { kFree, kListening, kDumping, kDone };
struct Slot {
  Phase phase = Phase::kFree;
  uint64_t received_at_subscribe = 0;  // signals counted before it subscribed
};
std::mutex g_mutex;
int g_subscribers = 0;                         // guarded by g_mutex
struct sigaction g_previous {};                // guarded by g_mutex; valid while g_subscribers > 0
std::array<Slot, kMaxSubscribers> g_slots{};   // guarded by g_mutex

static_assert(std::atomic<int>::is_always_lock_free, "the SIGTERM handler needs lock-free atomics");

void on_sigterm(int) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  g_received.fetch_add(1);
  for (auto& slot : g_write_fds_plus_one) {
    const int fd = slot.load() - 1;
    if (fd >= 0) {
      const char byte = 1;
      // A full pipe already holds a wake-up.
      [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

}  // namespace

Result<SigtermSubscription> SigtermSubscription::subscribe() {
  std::lock_guard lock(g_mutex);
  size_t slot = 0;
  while (slot < kMaxSubscribers && g_slots[slot].phase != Phase::kFree) ++slot;
  if (slot == kMaxSubscribers) return Error("too many workers waiting for SIGTERM in this process");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Error(fs::os_error_text(errno));
  if (g_subscribers == 0) {
    struct sigaction sa {};
    sa.sa_handler = on_sigterm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &sa, &g_previous) != 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return Error(fs::os_error_text(err));
    }
    g_received.store(0);
  }
  ++g_subscribers;
  g_slots[slot] = Slot{Phase::kListening, g_received.load()};
  g_write_fds_plus_one[slot].store(fds[1] + 1);
  return SigtermSubscription(static_cast<int>(slot), fds[0]);
}

SigtermSubscription::SigtermSubscription(SigtermSubscription&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)), read_fd_(std::exchange(other.read_fd_, -1)) {}

SigtermSubscription& SigtermSubscription::operator=(SigtermSubscription&& other) noexcept {
  if (this != &other) {
    leave();
    slot_ = std::exchange(other.slot_, -1);
    read_fd_ = std::exchange(other.read_fd_, -1);
  }
  return *this;
}

SigtermSubscription::~SigtermSubscription() { leave(); }

void SigtermSubscription::leave() {
  if (slot_ < 0) return;
  bool raise_again = false;
  {
    std::lock_guard lock(g_mutex);
    const int write_fd = g_write_fds_plus_one[static_cast<size_t>(slot_)].exchange(0) - 1;
    // A handler that read the descriptor before it was cleared may still be
    // writing to it: wait it out before the number can be reused.
    while (g_in_handler.load() != 0) ::sched_yield();
    ::close(write_fd);
    g_slots[static_cast<size_t>(slot_)] = Slot{};
    if (--g_subscribers == 0) {
      ::sigaction(SIGTERM, &g_previous, nullptr);
      raise_again = g_received.exchange(0) != 0;
    }
  }
  ::close(read_fd_);
  slot_ = -1;
  read_fd_ = -1;
  if (raise_again) ::kill(::getpid(), SIGTERM);
}

void SigtermSubscription::begin_dump() {
  std::lock_guard lock(g_mutex);
  g_slots[static_cast<size_t>(slot_)].phase = Phase::kDumping;
}

void SigtermSubscription::end_dump() {
  std::lock_guard lock(g_mutex);
  g_slots[static_cast<size_t>(slot_)].phase = Phase::kDone;
}

bool SigtermSubscription::others_dumping() const {
  std::lock_guard lock(g_mutex);
  const uint64_t received = g_received.load();
  for (size_t i = 0; i < kMaxSubscribers; ++i) {
    if (static_cast<int>(i) == slot_) continue;
    const Slot& s = g_slots[i];
    // Woken (a signal came after it subscribed) and not finished.
    if ((s.phase == Phase::kListening && received > s.received_at_subscribe) || s.phase == Phase::kDumping) {
      return true;
    }
  }
  return false;
}

int sigterm_subscribers() {
  std::lock_guard lock(g_mutex);
  return g_subscribers;
}

void reraise_sigterm() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  // raise() with SIGTERM blocked in this thread would return and let the
  // process carry on.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  ::raise(SIGTERM);
  std::_Exit(128 + SIGTERM);
}

}  // namespace lorvik::worker
