#include "core/tracing/span.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/logs/log.h"
#include "core/tracing/clock.h"
#include "core/tracing/span_internal.h"

namespace lorvik {

// ---- Identifiers -----------------------------------------------------------

namespace {
// Each counter in a cache line of its own: every thread that records takes a
// span id, so the line is always moving between cores, and anything read
// beside it would move with it on every span. Aligning the counter alone is
// not enough: the linker may put another file's variable in the rest of its
// line (the log capture's level sat there, read for every line logged), so
// the type fills the line.
struct alignas(64) IdCounter {
  std::atomic<uint64_t> next{1};
};
static_assert(sizeof(IdCounter) == 64);
IdCounter g_next_span_id;
IdCounter g_next_trace_id;
}  // namespace

namespace {
// What next_span_id() does, for this file's own openers: a call to the
// public function, which another library could interpose, is not inlined.
inline uint64_t take_span_id() { return g_next_span_id.next.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

uint64_t next_span_id() { return take_span_id(); }
uint64_t next_trace_id() { return g_next_trace_id.next.fetch_add(1, std::memory_order_relaxed); }

// ---- Span names ------------------------------------------------------------

const char* const kKnownSpanNames[kKnownSpanNameCount] = {
    // worker
    "worker.receive_task",
    "worker.task_complete",
    "worker.store_data",
    "worker.handle_event",
    "worker.exec.gil",
    "worker.exec.deserialize",
    "worker.exec.call",
    "worker.deserialize",
    "worker.idle",
    "worker.paused",
    "worker.transfer.recv",
    "worker.send_data_to_scheduler",
    "worker.spill.serialize",
    "worker.spill.compress",
    "worker.spill.write",
    "worker.spill.mutex_wait",
    "worker.unspill.read",
    "worker.unspill.decompress",
    "worker.unspill.deserialize",
    "worker.unspill.mutex_wait",
    // scheduler
    "scheduler.handle_message",
    "scheduler.handle_worker_message",
    "scheduler.handle_update_graph",
    "scheduler.transition",
    "scheduler.batch_transitions",
    "scheduler.tasks_finished",
    "scheduler.data_received",
    "scheduler.decide_worker",
    "scheduler.ingest.add_tasks",
    "scheduler.ingest.mark_keys",
    "scheduler.ingest.release",
    "scheduler.ingest.reverse_deps",
    "scheduler.ingest.transitions",
    "scheduler.expand.unpickle",
    "scheduler.expand.build_graph",
    "scheduler.expand.vovo_order",
    "scheduler.expand.build_task_specs",
    "scheduler.expand.output_keys",
    "scheduler.sender.flush_client",
    "scheduler.sender.flush_worker",
    "scheduler.metrics",
    // comm
    "comm.recv",
    // client
    "client.vovo_get",
    "client.vovo_compute",
    "client.vovo_persist",
    "client.vovo_gather",
    "client.translate_graph",
    "client.submit_graph",
    "client.vovo_order",
    "client.serialize_tasks",
    "client.convert_legacy",
    "client.optimize",
    "client.unpack_collections",
    "client.lower_graph",
    "client.repack_results",
    "client.submit.serialize",
    "client.submit.send",
    "client.gather.wait",
    "client.gather.deserialize",
    "client.gather",
    "client.map.send",
    "client.receive_result",
    // anything else
    "python_unknown",
};

namespace {

const std::unordered_map<std::string_view, const char*>& known_name_index() {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const char*>();
    for (const char* name : kKnownSpanNames) m->emplace(name, name);
    return m;
  }();
  return *index;
}

// Names recorded from Python that the table lacks. Nodes of a std::set never
// move, so each string's characters stay put for the life of the process.
// Deliberately leaked: spans naming these may be read during static destruction.
struct InternedNames {
  std::mutex mu;
  std::set<std::string, std::less<>> names;
};

InternedNames& interned_names() {
  static auto* names = new InternedNames();
  return *names;
}

}  // namespace

const char* intern_span_name(std::string_view name) {
  const auto& known = known_name_index();
  if (auto it = known.find(name); it != known.end()) return it->second;
  InternedNames& interned = interned_names();
  std::lock_guard lock(interned.mu);
  auto it = interned.names.find(name);
  if (it == interned.names.end()) {
    // Names come from user code (a name per task key, say) and are kept for
    // the process: past the bound they share the catch-all name.
    if (interned.names.size() >= kMaxInternedSpanNames) return kKnownSpanNames[kKnownSpanNameCount - 1];
    it = interned.names.emplace(name).first;
  }
  return it->c_str();
}

// ---- Records ---------------------------------------------------------------

SpanEventWire SpanEventWire::from_event(const SpanEvent& event) {
  return SpanEventWire{
      .trace_id = event.trace_id,
      .span_id = event.span_id,
      .parent_span_id = event.parent_span_id,
      .name = event.name ? std::string(event.name) : std::string(),
      .start_ns = event.start_ns,
      .end_ns = event.end_ns,
      .count = event.count,
      .keys = event.keys,
      .metadata = event.metadata,
  };
}

namespace {

// starts_with without measuring the whole name first: walks over a busy ring
// test thousands of names against a prefix of a few characters.
bool name_starts_with(const char* name, std::string_view prefix) {
  if (name == nullptr) return prefix.empty();
  for (const char c : prefix) {
    // The name's text ends at its first NUL, which a prefix never matches.
    if (*name == '\0' || *name != c) return false;
    ++name;
  }
  return true;
}

// The conditions a walk cannot test on an event's brief, over an event in
// whichever form it is held.
template <class HasKey>
bool matches_beyond_brief(const SpanFilter& filter, uint64_t duration_ns, uint64_t start_ns, uint64_t end_ns,
                          HasKey&& has_key) {
  if (filter.min_duration_ns && duration_ns < *filter.min_duration_ns) return false;
  if (filter.task_key && !has_key(*filter.task_key)) return false;
  if (filter.start_ns && !(end_ns > *filter.start_ns)) return false;
  if (filter.end_ns && !(start_ns < *filter.end_ns)) return false;
  return true;
}

}  // namespace

bool SpanFilter::matches(const SpanEvent& event) const {
  if (name_prefix && !name_starts_with(event.name, *name_prefix)) return false;
  if (min_span_id && !(event.span_id > *min_span_id)) return false;
  return matches_beyond_brief(*this, event.duration_ns(), event.start_ns, event.end_ns, [&](const auto& key) {
    return std::find(event.keys.begin(), event.keys.end(), key) != event.keys.end();
  });
}

// ---- The ring --------------------------------------------------------------

namespace {

// What a walk back over the ring tests first of every event it passes.
// Plain members: the ring's array of them is left untouched until written.
struct SpanBrief {
  uint64_t span_id;
  const char* name;
};

// Keys and metadata a slot cannot hold itself: the event's own lists, moved.
struct SpanExtra {
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, std::string>> metadata;
};

enum class SlotText : uint8_t {
  kNone,       // no keys, no metadata
  kInlineKey,  // one key, in `key`, and no metadata
  kExtra,      // whatever `extra` holds
};

inline constexpr size_t kInlineKeyBytes = kSpanInlineKeyBytes;

// One event as the ring keeps it, in two cache lines, beside its brief (which
// holds its id and name). Nearly every span the services record has no
// metadata and at most one task key, and such a span is kept whole here:
// recording it allocates nothing, and overwriting it frees nothing. Kept as a
// SpanEvent, each event would own a list (and a long key its own text) on the
// heap, and each record would free the evicted event's, memory last touched
// a ring's length of spans before: cold heap blocks on every record of every
// thread, and a heap the size of the ring held alive. A span without keys
// lies in the first line alone, so a walk that matches it by its brief reads
// one line more.
// Plain members: the ring's array is left untouched until written.
struct alignas(64) SpanSlot {
  uint64_t trace_id;
  uint64_t parent_span_id;
  uint64_t start_ns;
  uint64_t end_ns;
  uint64_t count;
  SpanExtra* extra;  // owned; set only with SlotText::kExtra
  bool has_count;
  SlotText text;
  uint8_t key_size;
  char key[kInlineKeyBytes];
};
static_assert(sizeof(SpanSlot) == 128);

uint64_t slot_duration(const SpanSlot& s) { return s.end_ns >= s.start_ns ? s.end_ns - s.start_ns : 0; }

bool slot_has_key(const SpanSlot& s, std::string_view key) {
  switch (s.text) {
    case SlotText::kNone:
      return false;
    case SlotText::kInlineKey:
      return std::string_view(s.key, s.key_size) == key;
    case SlotText::kExtra:
      return std::find(s.extra->keys.begin(), s.extra->keys.end(), key) != s.extra->keys.end();
  }
  return false;
}

// Everything of the slot's event but its keys and metadata.
void read_fields(const SpanBrief& b, const SpanSlot& s, SpanEvent& out) {
  out.trace_id = s.trace_id;
  out.span_id = b.span_id;
  out.parent_span_id = s.parent_span_id;
  out.name = b.name;
  out.start_ns = s.start_ns;
  out.end_ns = s.end_ns;
  out.count = s.has_count ? std::optional<uint64_t>(s.count) : std::nullopt;
}

bool slot_matches_beyond_brief(const SpanFilter& filter, const SpanSlot& s) {
  return matches_beyond_brief(filter, slot_duration(s), s.start_ns, s.end_ns,
                              [&](const auto& key) { return slot_has_key(s, key); });
}

// The slot's event in `out`, whose lists keep their capacity where they can.
void read_slot(const SpanBrief& b, const SpanSlot& s, SpanEvent& out) {
  read_fields(b, s, out);
  switch (s.text) {
    case SlotText::kNone:
      out.keys.clear();
      out.metadata.clear();
      break;
    case SlotText::kInlineKey:
      out.keys.resize(1);
      out.keys[0].assign(s.key, s.key_size);
      out.metadata.clear();
      break;
    case SlotText::kExtra:
      out.keys = s.extra->keys;
      out.metadata = s.extra->metadata;
      break;
  }
}

// An event in the form the ring keeps it, brief and slot: how a thread's
// stage holds it until it moves into the ring. A slot of SlotText::kExtra
// owns its block wherever it is.
struct StagedSpan {
  SpanBrief brief;
  SpanSlot slot;
};

void set_inline_key(SpanSlot& s, std::string_view key) {
  s.text = SlotText::kInlineKey;
  s.key_size = static_cast<uint8_t>(key.size());
  std::memcpy(s.key, key.data(), key.size());
}

// A span's fields but its keys and metadata, with no text yet.
void stage_fields(StagedSpan& out, const char* name, uint64_t trace_id, uint64_t span_id, uint64_t parent_span_id,
                  uint64_t start_ns, uint64_t end_ns, std::optional<uint64_t> count) {
  out.brief = SpanBrief{span_id, name};
  SpanSlot& s = out.slot;
  s.trace_id = trace_id;
  s.parent_span_id = parent_span_id;
  s.start_ns = start_ns;
  s.end_ns = end_ns;
  s.has_count = count.has_value();
  s.count = count.value_or(0);
  s.extra = nullptr;
  s.text = SlotText::kNone;
}

void stage_fields(StagedSpan& out, const SpanEvent& event) {
  stage_fields(out, event.name, event.trace_id, event.span_id, event.parent_span_id, event.start_ns, event.end_ns,
               event.count);
}

void stage_event(StagedSpan& out, SpanEvent&& event) {
  stage_fields(out, event);
  if (event.metadata.empty() && event.keys.empty()) return;
  if (event.metadata.empty() && event.keys.size() == 1 && event.keys[0].size() <= kInlineKeyBytes) {
    set_inline_key(out.slot, event.keys[0]);
    return;
  }
  // The lists move: their text is not copied.
  out.slot.text = SlotText::kExtra;
  out.slot.extra = new SpanExtra{std::move(event.keys), std::move(event.metadata)};
}

// The whole slot, a short key's unused tail too: a copy of fixed size is a
// few wide moves, where one of the key's own length is a call of memcpy.
void copy_slot(SpanSlot& to, const SpanSlot& from) { std::memcpy(static_cast<void*>(&to), &from, sizeof(SpanSlot)); }

// The ring's slots and briefs, mapped straight from the kernel: untouched
// until written, as `new T[n]` leaves them, and a large ring's in huge pages
// where the kernel has them. A full ring of 1M spans covers 144 MiB, and every
// record writes the slot a ring's length behind: in 4 KiB pages every 32nd
// span faulted a page in, and once the ring had filled every span's slot
// missed the TLB. A ring too small to fill a huge page keeps small ones, so it
// holds no more memory than it uses. One mapping, the briefs starting on a
// page of their own; its extent follows from the slot count, so the ring
// keeps no more than its two pointers.
struct RingLayout {
  static constexpr size_t kHugePage = size_t{2} << 20;
  static constexpr size_t kSmallPage = 4096;

  explicit RingLayout(size_t slots)
      : huge(slots * sizeof(SpanSlot) >= kHugePage),
        briefs_at(whole_pages(slots * sizeof(SpanSlot))),
        length(briefs_at + whole_pages(slots * sizeof(SpanBrief))) {}

  size_t page() const { return huge ? kHugePage : kSmallPage; }
  size_t whole_pages(size_t bytes) const { return (bytes + page() - 1) / page() * page(); }

  bool huge;
  size_t briefs_at;  // bytes from the start
  size_t length;
};

// Maps the storage of `slots` slots and briefs; throws std::bad_alloc when
// the kernel refuses.
void* map_ring(size_t slots) {
  static_assert(std::is_trivially_default_constructible_v<SpanSlot> && std::is_trivially_destructible_v<SpanSlot>);
  static_assert(std::is_trivially_default_constructible_v<SpanBrief> && std::is_trivially_destructible_v<SpanBrief>);
  if (slots == 0 || slots > kMaxTracingCapacity) throw std::bad_alloc();
  const RingLayout layout(slots);
  // A huge page's slack, trimmed to leave the mapping on a huge page's
  // boundary (the kernel places a mapping on small pages' only).
  const size_t slack = layout.huge ? RingLayout::kHugePage : 0;
  void* raw = ::mmap(nullptr, layout.length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  if (!layout.huge) return raw;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + slack - 1) / slack * slack;
  if (aligned > start) ::munmap(raw, aligned - start);
  if (start + slack > aligned) ::munmap(reinterpret_cast<void*>(aligned + layout.length), start + slack - aligned);
  void* base = reinterpret_cast<void*>(aligned);
  // Only a hint: without huge pages the ring works the same, more slowly.
  (void)::madvise(base, layout.length, MADV_HUGEPAGE);
  return base;
}

void unmap_ring(void* base, size_t slots) {
  if (base != nullptr) ::munmap(base, RingLayout(slots).length);
}

// Once the ring exists its storage never grows: a full ring overwrites its
// oldest slot. Beside the events, slot for slot, their briefs: most of a busy
// ring is other threads' spans that a walk for one name prefix passes over,
// and reading 16 bytes of each instead of its cache lines is what bounds a
// walk back over the whole ring to a few milliseconds.
class SpanBuffer {
 public:
  // Reserves the slots without touching them (the pages come as they are
  // first written).
  explicit SpanBuffer(size_t slots)
      : extras_(new uint64_t[(slots + 63) / 64]()),
        slots_(static_cast<SpanSlot*>(map_ring(slots))),
        briefs_(reinterpret_cast<SpanBrief*>(reinterpret_cast<char*>(slots_) + RingLayout(slots).briefs_at)),
        capacity_(static_cast<uint32_t>(slots)) {}
  SpanBuffer(SpanBuffer&& other) noexcept
      : extras_(std::move(other.extras_)),
        slots_(std::exchange(other.slots_, nullptr)),
        briefs_(std::exchange(other.briefs_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        next_(std::exchange(other.next_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  SpanBuffer& operator=(SpanBuffer&& other) noexcept {
    if (this != &other) {
      release();
      extras_ = std::move(other.extras_);
      slots_ = std::exchange(other.slots_, nullptr);
      briefs_ = std::exchange(other.briefs_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      next_ = std::exchange(other.next_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  SpanBuffer(const SpanBuffer&) = delete;
  SpanBuffer& operator=(const SpanBuffer&) = delete;
  ~SpanBuffer() { release(); }

  size_t size() const { return size_; }

  // Appends `count` staged spans, the i-th `at(i)`, taking over what their
  // slots own, and overwrites the oldest slot when full. What an overwritten
  // slot owned goes to `evicted`, for the caller to free once it has let the
  // ring go. The counts live in locals meanwhile: their line is the ring
  // lock's, which other recorders look at, and a store per span would take
  // it back from them each time.
  template <class At, class Evicted>
  void push(uint32_t count, At&& at, Evicted&& evicted) {
    const uint32_t capacity = capacity_;
    uint32_t next = next_;
    uint32_t size = size_;
    for (uint32_t i = 0; i < count; ++i) {
      const StagedSpan& staged = at(i);
      SpanSlot& s = slots_[next];
      // Only the bitmap says whether the slot owns a block: reading the slot
      // itself, last written a ring's length of spans ago, would stall every
      // record on memory, while writing it only queues stores.
      if (size == capacity && owns_extra(next)) {
        evicted(s.extra);
        mark_extra(next, false);
      }
      copy_slot(s, staged.slot);
      if (staged.slot.text == SlotText::kExtra) mark_extra(next, true);
      briefs_[next] = staged.brief;
      if (++next == capacity) next = 0;
      if (size < capacity) ++size;
    }
    next_ = next;
    size_ = size;
  }

  // Asks for the lines of the next `count` slots to be written. A full ring's
  // slots were last written a ring's length of spans ago, so writing one waits
  // on memory: asked for as one batch goes in, they arrive before the next.
  void prefetch_next(size_t count) const {
    size_t index = next_;
    for (size_t k = 0; k < count && k < capacity_; ++k) {
      __builtin_prefetch(&slots_[index], 1);
      __builtin_prefetch(reinterpret_cast<const char*>(&slots_[index]) + 64, 1);
      // Four briefs to a line.
      if (k % 4 == 0) __builtin_prefetch(&briefs_[index], 1);
      if (++index == capacity_) index = 0;
    }
  }

  // The k-th newest event and its brief (k < size()).
  size_t newest_index(size_t k) const { return next_ > k ? next_ - 1 - k : next_ + capacity_ - 1 - k; }
  const SpanSlot& slot(size_t index) const { return slots_[index]; }
  const SpanBrief& brief(size_t index) const { return briefs_[index]; }

  // Every event, oldest first, moved out; the ring is left empty.
  std::vector<SpanEvent> take_all() {
    std::vector<SpanEvent> out(size_);
    for (size_t k = 0; k < size_; ++k) {
      const size_t index = newest_index(size_ - 1 - k);
      SpanSlot& s = slots_[index];
      if (s.text == SlotText::kExtra) {
        std::unique_ptr<SpanExtra> extra(s.extra);
        s.text = SlotText::kNone;
        mark_extra(index, false);
        read_fields(briefs_[index], s, out[k]);
        out[k].keys = std::move(extra->keys);
        out[k].metadata = std::move(extra->metadata);
      } else {
        read_slot(briefs_[index], s, out[k]);
      }
    }
    clear();
    return out;
  }

  // Forgets every event, freeing what their slots own.
  void clear() {
    for (size_t k = 0; k < size_; ++k) {
      const size_t index = newest_index(k);
      SpanSlot& s = slots_[index];
      if (s.text == SlotText::kExtra) {
        delete s.extra;
        s.text = SlotText::kNone;
        mark_extra(index, false);
      }
    }
    next_ = 0;
    size_ = 0;
  }

 private:
  // Frees what the slots own and the storage.
  void release() {
    if (slots_ == nullptr) return;
    clear();
    unmap_ring(slots_, capacity_);
    slots_ = nullptr;
    briefs_ = nullptr;
  }

  bool owns_extra(size_t index) const { return (extras_[index / 64] >> (index % 64)) & 1; }
  // Writes the bitmap's word only when the bit changes: in a ring of spans
  // without blocks it is never written, and stays cached on every core.
  void mark_extra(size_t index, bool owns) {
    uint64_t& word = extras_[index / 64];
    const uint64_t bit = uint64_t{1} << (index % 64);
    if (owns != ((word & bit) != 0)) word ^= bit;
  }

  std::unique_ptr<uint64_t[]> extras_;  // a bit per slot: set when it owns a SpanExtra
  // One mapping (map_ring), the briefs inside it; null once moved from.
  SpanSlot* slots_;
  SpanBrief* briefs_;
  // Capacities are capped far below 2^32, and 32-bit counts keep the ring's
  // lock and fields in one cache line.
  uint32_t capacity_ = 0;
  uint32_t next_ = 0;  // the slot the next event goes to
  uint32_t size_ = 0;  // events held, the newest just before next_
};
static_assert(kMaxTracingCapacity < (uint64_t{1} << 32));

// Whether new spans are recorded. A plain global, apart from the ring, so the
// check on every span opening is a single atomic load with no guard variable;
// in a line of its own, since every span of every thread reads it.
alignas(64) constinit std::atomic<bool> g_enabled{false};

// tracing_enabled(), inlined in this file's span openers.
inline bool recording() { return g_enabled.load(std::memory_order_acquire); }

// The ring's lock. Recorders only ever try it, and one that finds it taken
// keeps its spans staged, so what matters is what a try costs when ten
// threads record into one ring: a look before the exchange leaves a taken
// lock's line shared instead of pulling it over, and the release is a plain store, so a
// recorder does not wait there for its writes to the ring's cold slots to
// land (a locked unlock waits for every earlier store). Readers, rare and
// long, wait for it: briefly spinning, then yielding, then sleeping.
class RingLock {
 public:
  bool try_lock() {
    return held_.load(std::memory_order_relaxed) == 0 && held_.exchange(1, std::memory_order_acquire) == 0;
  }
  void lock() {
    for (unsigned tries = 0; !try_lock(); ++tries) {
      if (tries < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else if (tries < 256) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
  }
  void unlock() { held_.store(0, std::memory_order_release); }

 private:
  std::atomic<uint32_t> held_{0};
};

// The lock and what every record reads and writes besides its slot share one
// cache line, so a record moves that line once from the previous recorder.
struct alignas(64) SpanRing {
  RingLock mu;
  // Events ever recorded, whatever ring took them. Written under mu; read
  // without it by spans_recorded().
  std::atomic<uint64_t> recorded{0};
  // Absent until tracing is first switched on. Guarded by mu.
  std::optional<SpanBuffer> events;
  // The configured capacity. The buffer itself holds at least one slot, since
  // a capacity of 0 still keeps the newest span. Guarded by mu.
  size_t capacity = 0;
};

static_assert(offsetof(SpanRing, capacity) <= 64, "the lock and what a record touches share a line");

// Only recorders holding the lock write the count: a plain add, not a locked one.
void count_recorded(SpanRing& r, uint64_t n) {
  r.recorded.store(r.recorded.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Leaked on purpose: threads may still record while statics are destroyed.
SpanRing& ring() {
  static auto* r = new SpanRing();
  return *r;
}

// ---- Stages ------------------------------------------------------------------
//
// Each recording thread keeps its newest spans in a stage of its own and moves
// them into the ring several at a time. Recorded one by one, every span pulled
// the ring's lock line and its counters from whichever core recorded last
// and wrote its cold slot while holding the lock, so ten busy threads spent
// most of a record waiting on other cores' lines, and a record that met the
// lock taken lost its span. A stage's lines stay on its owner's core; a move
// takes the lock once for many spans, whose slots lie side by side.
//
// Every reader of the ring first moves every stage's spans in, so a reader
// sees each span recorded before it looked, as when each went in at once.
// A thread's spans keep their order; between threads, a stage's spans come
// in with their move.
//
// A stage has one writer, its thread, and its spans are taken out only under
// the ring's lock, so every taker is serialised there: a single-producer
// queue of two counters, with no lock of its own. The owner stages a span
// with plain stores (no locked instruction) and only tries the ring's lock
// to move them; a reader moves them in under the lock it holds anyway. Only
// a thread whose stage filled while the ring stayed busy takes a lock of its
// stage's, the overflow's, for each span it keeps beyond the stage.
//
// Locks, always taken in this order: the ring's, then the registry's, then a
// stage's overflow lock.

// The spans a stage holds at most. Room for several moves (18 KiB a thread):
// the stage stays in its owner's cache while the ring is free.
inline constexpr uint32_t kStageSlots = 128;
// The spans a thread keeps beside its full stage while the ring stays busy;
// a span offered beyond them is dropped. A reader's walk holds the ring for a
// millisecond or so, but a walking thread that is preempted holds it for the
// preempting thread's whole time slice, several milliseconds on a loaded
// machine, and a busy recorder stages a few hundred thousand spans a second:
// a stage alone filled and dropped spans then. Kept on the heap only while
// used (2.3 MiB a thread at most), and handed over whole to the next taker.
inline constexpr uint32_t kOverflowSpans = 16384;
// How many spans a stage gathers before it tries to move them into the ring,
// and again after each try that found it busy.
inline constexpr uint32_t kStageMoveAt = 16;

static_assert((kStageSlots & (kStageSlots - 1)) == 0, "counts wrap cleanly only over a power of two");

// Spans staged number `taken` to `staged` - 1 (counts wrap), in slots of
// those numbers modulo kStageSlots. Both counters share one line, which a
// reader that moves another thread's spans writes only then.
struct SpanStage {
  // Spans ever staged. Written by the owner alone, with release, once the
  // span's slot is written.
  std::atomic<uint32_t> staged{0};
  // Spans ever taken out. Written only under the ring's lock, with release,
  // once their slots have been read: the owner reads it with acquire before
  // writing a slot again.
  std::atomic<uint32_t> taken{0};
  // Whether `overflow` holds spans. Set by the owner under overflow_mu once
  // its stage was full with the ring still busy; cleared by a taker under
  // overflow_mu as it takes the list. While set, the owner's spans go to the
  // list and not to the stage, so a taker, who takes the stage and then the
  // list, moves them in in recording order.
  std::atomic<bool> overflowing{false};
  StagedSpan spans[kStageSlots];
  // Held by the owner to add one span, by a taker to swap the list out.
  std::mutex overflow_mu;
  std::vector<StagedSpan> overflow;  // newer than every staged span; guarded by overflow_mu
};

// take_staged's move of what the stage holds now.
template <class Evicted>
void take_stage_range(SpanRing& r, SpanStage& stage, bool keep, Evicted& evicted) {
  const uint32_t end = stage.staged.load(std::memory_order_acquire);
  const uint32_t begin = stage.taken.load(std::memory_order_relaxed);
  if (begin == end) return;
  if (keep && r.events) {
    r.events->push(
        end - begin, [&](uint32_t i) -> const StagedSpan& { return stage.spans[(begin + i) % kStageSlots]; },
        evicted);
    r.events->prefetch_next(kStageMoveAt);
    count_recorded(r, end - begin);
  } else {
    for (uint32_t n = begin; n != end; ++n) {
      const SpanSlot& s = stage.spans[n % kStageSlots].slot;
      if (s.text == SlotText::kExtra) delete s.extra;
    }
  }
  stage.taken.store(end, std::memory_order_release);
}

// Takes the stage's spans out, then its overflow's: into the ring (freeing
// what overwritten slots owned through `evicted`), or dropped when there is
// no ring or not `keep`. The caller holds the ring's lock.
template <class Evicted>
void take_staged(SpanRing& r, SpanStage& stage, bool keep, Evicted&& evicted) {
  take_stage_range(r, stage, keep, evicted);
  if (!stage.overflowing.load(std::memory_order_acquire)) return;
  // The owner may have filled its stage after the range above was read and
  // only then begun its overflow: those spans are older than the overflow's
  // and go first. With the flag seen set, the owner writes only to the
  // overflow until a taker clears it, so the stage holds still now.
  take_stage_range(r, stage, keep, evicted);
  // Swapped out, so the owner never waits for the moves below.
  std::vector<StagedSpan> overflow;
  {
    std::lock_guard lock(stage.overflow_mu);
    overflow.swap(stage.overflow);
    stage.overflowing.store(false, std::memory_order_release);
  }
  if (keep && r.events) {
    r.events->push(
        static_cast<uint32_t>(overflow.size()), [&](uint32_t i) -> const StagedSpan& { return overflow[i]; },
        evicted);
    count_recorded(r, overflow.size());
  } else {
    for (const StagedSpan& staged : overflow) {
      if (staged.slot.text == SlotText::kExtra) delete staged.slot.extra;
    }
  }
}

// take_staged for a reader, who frees what it evicts while it holds the lock.
void settle_stage(SpanRing& r, SpanStage& stage, bool keep) {
  take_staged(r, stage, keep, [](SpanExtra* e) { delete e; });
}

// The stages of the threads alive. Leaked, as the ring is.
struct StageRegistry {
  std::mutex mu;
  std::vector<SpanStage*> stages;  // guarded by mu
};

StageRegistry& stage_registry() {
  static auto* registry = new StageRegistry();
  return *registry;
}

// Moves every stage's spans into the ring (`keep`) or drops them (not `keep`,
// for a fresh ring). The caller holds the ring's lock.
void settle_stages(SpanRing& r, bool keep) {
  StageRegistry& registry = stage_registry();
  std::lock_guard listed(registry.mu);
  for (SpanStage* stage : registry.stages) settle_stage(r, *stage, keep);
}

// The calling thread's stage, made on its first span and retired, its spans
// moved into the ring, when the thread ends.
struct StageOwner {
  SpanStage* stage = nullptr;
  ~StageOwner();
};

// Plain pointers, read on every record without a guard; the owner below is
// touched only to make the stage.
constinit thread_local SpanStage* t_stage = nullptr;
constinit thread_local bool t_stage_retired = false;
thread_local StageOwner t_stage_owner;

StageOwner::~StageOwner() {
  if (stage == nullptr) return;
  SpanRing& r = ring();
  {
    std::lock_guard lock(r.mu);
    StageRegistry& registry = stage_registry();
    std::lock_guard listed(registry.mu);
    settle_stage(r, *stage, true);
    std::erase(registry.stages, stage);
  }
  // Spans this thread records from here on (other thread-local destructors)
  // go straight to the ring.
  t_stage = nullptr;
  t_stage_retired = true;
  delete stage;
}

// Out of line: the record path keeps only the look at t_stage.
[[gnu::noinline]] SpanStage* make_stage() {
  if (t_stage_retired) return nullptr;
  auto* stage = new SpanStage();
  {
    StageRegistry& registry = stage_registry();
    std::lock_guard listed(registry.mu);
    registry.stages.push_back(stage);
  }
  t_stage_owner.stage = stage;
  t_stage = stage;
  return stage;
}

// The calling thread's stage, or null once the thread is ending.
inline SpanStage* my_stage() { return t_stage != nullptr ? t_stage : make_stage(); }

// The owner's move of its stage's spans into the ring; false when the ring
// is busy. What the overwritten slots owned is freed once the ring is let go.
bool try_move_staged(SpanStage& stage) {
  SpanRing& r = ring();
  SpanExtra* evicted[kStageSlots];
  size_t evicted_count = 0;
  if (!r.mu.try_lock()) return false;
  // A move that brings an overflow in can evict more than a stage's worth:
  // those few are freed at once.
  take_staged(r, stage, true, [&](SpanExtra* e) {
    if (evicted_count < kStageSlots) {
      evicted[evicted_count++] = e;
    } else {
      delete e;
    }
  });
  r.mu.unlock();
  for (size_t i = 0; i < evicted_count; ++i) delete evicted[i];
  return true;
}

// A full stage's move: its earlier tries all found the ring busy, as it is
// when every thread records flat out. Another recorder's move holds the lock
// for well under a microsecond, so a few more tries a pause apart save the
// span; a reader's walk, which can hold it for milliseconds, is not waited
// out.
bool move_full_stage(SpanStage& stage) {
  for (int tries = 0; tries < 16; ++tries) {
    if (try_move_staged(stage)) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return false;
}

// Keeps one span beside the owner's full stage while the ring stays busy;
// false, with `fill` not called, when kOverflowSpans are kept already. Tries
// the ring again every kStageMoveAt spans kept.
template <class Fill>
bool offer_overflow(SpanStage& stage, Fill&& fill) {
  size_t kept = 0;
  {
    std::lock_guard lock(stage.overflow_mu);
    if (stage.overflow.size() < kOverflowSpans) {
      if (stage.overflow.capacity() == 0) stage.overflow.reserve(4 * kStageSlots);
      fill(stage.overflow.emplace_back());
      stage.overflowing.store(true, std::memory_order_release);
      kept = stage.overflow.size();
    }
  }
  if (kept == 0) return false;
  if (kept % kStageMoveAt == 0) try_move_staged(stage);
  return true;
}

template <class Fill>
void drop_span(Fill&& fill) {
  StagedSpan dropped;
  fill(dropped);
  if (dropped.slot.text == SlotText::kExtra) delete dropped.slot.extra;
}

// Offers one span, which `fill` writes into the StagedSpan it is given.
template <class Fill>
void offer_span(Fill&& fill) {
  if (!g_enabled.load(std::memory_order_acquire)) return;
  SpanStage* stage = my_stage();
  if (stage == nullptr) {
    // A thread past its stage records straight into the ring, or not at all
    // when the ring is busy.
    SpanRing& r = ring();
    StagedSpan one;
    fill(one);
    std::unique_ptr<SpanExtra> evicted;
    std::unique_lock lock(r.mu, std::try_to_lock);
    if (lock.owns_lock() && r.events) {
      r.events->push(1, [&](uint32_t) -> const StagedSpan& { return one; }, [&](SpanExtra* e) { evicted.reset(e); });
      count_recorded(r, 1);
    } else if (one.slot.text == SlotText::kExtra) {
      delete one.slot.extra;
    }
    return;
  }
  // Only this thread sets it: when it reads clear, the overflow is empty.
  if (stage->overflowing.load(std::memory_order_relaxed)) {
    if (offer_overflow(*stage, fill)) return;
    // The overflow is full. Each span past it tries the ring, so that once
    // the reader lets go the thread keeps recording rather than dropping
    // everything until some reader comes by; the span is staged then.
    if (!try_move_staged(*stage)) {
      drop_span(fill);
      return;
    }
  }
  // Only this thread writes `staged`.
  const uint32_t staged = stage->staged.load(std::memory_order_relaxed);
  uint32_t taken = stage->taken.load(std::memory_order_acquire);
  if (staged - taken == kStageSlots) {
    if (!move_full_stage(*stage)) {
      // Full, and the ring still busy.
      if (!offer_overflow(*stage, fill)) drop_span(fill);
      return;
    }
    taken = staged;
  }
  fill(stage->spans[staged % kStageSlots]);
  stage->staged.store(staged + 1, std::memory_order_release);
  // A move that finds the ring busy is tried again after as many spans more,
  // not on each: every try reads the lock's line, which the holder's writes
  // then have to take back.
  if ((staged + 1 - taken) % kStageMoveAt == 0) try_move_staged(*stage);
}

}  // namespace

void enable_tracing(size_t requested) {
  SpanRing& r = ring();
  const size_t capacity = std::min(requested, kMaxTracingCapacity);
  // The previous ring's events are freed after the lock is released, so
  // recorders are not kept dropping spans while a large ring is torn down.
  std::optional<SpanBuffer> previous;
  bool reserved = false;
  {
    std::lock_guard lock(r.mu);
    if (g_enabled.load(std::memory_order_acquire) && r.events) return;
    process_clock().anchor();
    // Reserve the new ring before touching the old one: when the reservation
    // fails, recording keeps its previous state and events.
    std::optional<SpanBuffer> fresh;
    try {
      fresh.emplace(std::max<size_t>(capacity, 1));
      reserved = true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    if (reserved) {
      // Spans staged for the previous ring go with it.
      settle_stages(r, false);
      previous = std::exchange(r.events, std::move(fresh));
      r.capacity = capacity;
      g_enabled.store(true, std::memory_order_release);
    }
  }
  // Logged outside the ring lock: a log sink may itself record spans.
  if (!reserved) {
    LORVIK_LOG(LogLevel::Error, "lorvik_core::tracing", "cannot reserve a span ring of ",
               capacity, " events; tracing left unchanged");
  } else if (capacity != requested) {
    LORVIK_LOG(LogLevel::Warn, "lorvik_core::tracing", "tracing capacity ", requested,
               " capped at ", capacity);
  }
}

void disable_tracing() { g_enabled.store(false, std::memory_order_release); }

bool tracing_enabled() { return recording(); }

void record_span(SpanEvent event) {
  offer_span([&](StagedSpan& out) { stage_event(out, std::move(event)); });
}

void record_span_with_key(const SpanEvent& event, std::string_view key) {
  if (!g_enabled.load(std::memory_order_acquire)) return;
  if (!event.keys.empty() || !event.metadata.empty()) {
    SpanEvent whole = event;
    whole.keys.insert(whole.keys.begin(), std::string(key));
    record_span(std::move(whole));
    return;
  }
  record_key_span(event.name, event.trace_id, event.span_id, event.parent_span_id, event.start_ns, event.end_ns,
                  event.count, key);
}

void record_key_span(const char* name, uint64_t trace_id, uint64_t span_id, uint64_t parent_span_id,
                     uint64_t start_ns, uint64_t end_ns, std::optional<uint64_t> count, std::string_view key) {
  if (!g_enabled.load(std::memory_order_acquire)) return;
  if (key.size() > kInlineKeyBytes) {
    SpanEvent e;
    e.trace_id = trace_id;
    e.span_id = span_id;
    e.parent_span_id = parent_span_id;
    e.name = name;
    e.start_ns = start_ns;
    e.end_ns = end_ns;
    e.count = count;
    e.keys.emplace_back(key);
    record_span(std::move(e));
    return;
  }
  offer_span([&](StagedSpan& out) {
    stage_fields(out, name, trace_id, span_id, parent_span_id, start_ns, end_ns, count);
    set_inline_key(out.slot, key);
  });
}

void record_timing_span(const char* name, uint64_t start_ns, uint64_t end_ns, std::vector<std::string> keys,
                        std::optional<uint64_t> count, std::vector<std::pair<std::string, std::string>> metadata) {
  SpanEvent e;
  e.span_id = take_span_id();
  e.name = name;
  e.start_ns = start_ns;
  e.end_ns = end_ns;
  e.count = count;
  e.keys = std::move(keys);
  e.metadata = std::move(metadata);
  record_span(std::move(e));
}

std::vector<SpanEvent> take_spans() {
  SpanRing& r = ring();
  std::lock_guard lock(r.mu);
  settle_stages(r, true);
  if (!r.events) return {};
  return r.events->take_all();
}

namespace {

// How many events a walk passes between two moves of the stages into the
// ring. A walk for a dashboard update passes every span of the last tenth of
// a second (tens of thousands on a busy cluster) and holds the ring's lock
// for a millisecond or more; a recorder that finds the lock taken fills its
// stage at up to a few hundred thousand spans a second and then drops. Moved
// in every 1,024 events (tens of microseconds of walking), no stage fills
// while a walk goes on, and each move is the recorder's own work done here.
inline constexpr uint64_t kWalkSettleEvery = 1024;

// query_spans' walk over at most the `newest` most recent events of the
// ring's buffer, for several filters at once: `visit(i, event)` gets filter
// i's matches, newest first, exactly as a walk of its own would give them,
// and the walk ends once every filter's answer is complete. The caller holds
// the ring's lock. Spans the walk moves in from the stages are newer than
// any it was asked for and are passed over; where they overwrote the oldest
// events not yet reached, the walk ends there, as it ends at the ring's end.
template <class Visit>
void walk_spans(SpanRing& r, std::span<const SpanFilter* const> filters, uint64_t newest, Visit&& visit,
                uint64_t skip = 0) {
  const SpanBuffer& events = *r.events;
  struct Progress {
    uint64_t limit = 0;
    uint64_t taken = 0;
    bool done = false;
  };
  std::vector<Progress> progress(filters.size());
  size_t live = 0;
  for (size_t i = 0; i < filters.size(); ++i) {
    // The limit may come off the wire: it bounds the result, never a reservation.
    progress[i].limit = filters[i]->limit.value_or(UINT64_MAX);
    progress[i].done = progress[i].limit == 0;
    if (!progress[i].done) ++live;
  }
  // The walk starts `skip` events back from the newest.
  if (skip >= events.size()) return;
  uint64_t count = std::min<uint64_t>(newest, events.size() - skip);
  // The slots a walk reads were written by other threads' cores: each one it
  // matches is a miss. A brief some way ahead that may match has its slot
  // fetched meanwhile, so those misses overlap instead of queueing.
  constexpr uint64_t kAhead = 16;
  auto may_match = [&](const SpanBrief& b) {
    for (size_t i = 0; i < filters.size(); ++i) {
      if (progress[i].done) continue;
      if (!filters[i]->name_prefix || name_starts_with(b.name, *filters[i]->name_prefix)) return true;
    }
    return false;
  };
  // The event a visitor is shown, read from its slot once however many
  // visitors it matches; its lists keep their capacity from one to the next.
  SpanEvent shown;
  // Walks the event `back` places behind the newest; with `ahead`, also asks
  // for the slot kAhead places further back when its brief may match.
  auto step = [&](uint64_t back, bool ahead) {
    if (ahead) {
      const size_t later = events.newest_index(static_cast<size_t>(back + kAhead));
      if (may_match(events.brief(later))) __builtin_prefetch(&events.slot(later));
    }
    const size_t index = events.newest_index(static_cast<size_t>(back));
    const SpanBrief& brief = events.brief(index);
    bool read = false;
    for (size_t i = 0; i < filters.size(); ++i) {
      Progress& p = progress[i];
      if (p.done) continue;
      const SpanFilter& filter = *filters[i];
      // Events sit in the order spans ended while ids were taken when they
      // started, so stopping here can hide a greater id further back. Pollers
      // that keep a high-water mark of ids rely on this stop to bound the walk.
      if (filter.min_span_id && brief.span_id <= *filter.min_span_id) {
        p.done = true;
        --live;
        continue;
      }
      if (filter.name_prefix && !name_starts_with(brief.name, *filter.name_prefix)) continue;
      // The brief answered the name and id conditions: the slot itself,
      // whose lines another thread wrote last, is read here only for the rest.
      const SpanSlot& slot = events.slot(index);
      if (!slot_matches_beyond_brief(filter, slot)) continue;
      if (!read) {
        read_slot(brief, slot, shown);
        read = true;
      }
      visit(i, std::as_const(shown));
      if (++p.taken >= p.limit) {
        p.done = true;
        --live;
      }
    }
  };
  uint64_t k = 0;
  for (;;) {
    const uint64_t stop = std::min(count, k + kWalkSettleEvery);
    const uint64_t back = skip;
    const uint64_t prefetched = count > kAhead ? count - kAhead : 0;
    for (; k < stop && live > 0; ++k) step(back + k, k < prefetched);
    if (k == count || live == 0) return;
    const uint64_t before = r.recorded.load(std::memory_order_relaxed);
    settle_stages(r, true);
    skip += r.recorded.load(std::memory_order_relaxed) - before;
    if (skip + k >= events.size()) return;
    count = std::min<uint64_t>(count, events.size() - skip);
  }
}

// The caller holds the ring's lock, and the ring has its buffer.
SpanQueryResult copy_spans(SpanRing& r, const SpanFilter& filter, uint64_t newest) {
  SpanQueryResult result;
  result.total = r.events->size();
  const SpanFilter* const filters[] = {&filter};
  walk_spans(r, filters, newest, [&](size_t, const SpanEvent& e) { result.events.push_back(e); });
  std::reverse(result.events.begin(), result.events.end());
  return result;
}

}  // namespace

SpanQueryResult query_spans(const SpanFilter& filter) {
  SpanRing& r = ring();
  std::lock_guard lock(r.mu);
  settle_stages(r, true);
  if (!r.events) return {};
  return copy_spans(r, filter, UINT64_MAX);
}

namespace {

// How many of the newest events a poller at `position` has not walked yet,
// moving it to now. The caller holds the ring's lock. A position ahead of
// the ring's count (a caller's mistake) walks everything.
uint64_t take_fresh(uint64_t recorded, uint64_t& position) {
  const uint64_t fresh = position <= recorded ? recorded - position : UINT64_MAX;
  position = recorded;
  return fresh;
}

}  // namespace

SpanQueryResult query_spans_since(const SpanFilter& filter, uint64_t& position) {
  SpanRing& r = ring();
  std::lock_guard lock(r.mu);
  settle_stages(r, true);
  const uint64_t fresh = take_fresh(r.recorded.load(std::memory_order_relaxed), position);
  if (!r.events) return {};
  return copy_spans(r, filter, fresh);
}

void visit_spans_since(std::span<const SpanVisitor> visitors, uint64_t& position) {
  visit_spans_since(visitors, position, UINT64_MAX);
}

uint64_t spans_recorded() {
  SpanRing& r = ring();
  // Staged spans are counted once they are in the ring: moved in here when
  // the ring is free, or by the next reader (then after this mark).
  if (std::unique_lock lock(r.mu, std::try_to_lock); lock.owns_lock()) settle_stages(r, true);
  return r.recorded.load(std::memory_order_relaxed);
}

void visit_spans_since(std::span<const SpanVisitor> visitors, uint64_t& position, uint64_t until) {
  std::vector<const SpanFilter*> filters;
  filters.reserve(visitors.size());
  for (const SpanVisitor& v : visitors) filters.push_back(&v.filter);
  SpanRing& r = ring();
  std::lock_guard lock(r.mu);
  // Spans moved in now were recorded after a mark taken earlier: passed over.
  settle_stages(r, true);
  const uint64_t recorded = r.recorded.load(std::memory_order_relaxed);
  // A mark taken earlier is never ahead of the count seen under the lock; a
  // larger `until` (UINT64_MAX among them) means now.
  const uint64_t end = std::min(until, recorded);
  const uint64_t fresh = take_fresh(end, position);
  if (!r.events) return;
  walk_spans(r, filters, fresh, [&](size_t i, const SpanEvent& e) { visitors[i].visit(e); }, recorded - end);
}

// ---- Scoped spans ----------------------------------------------------------

SpanGuard::SpanGuard(Opening, const char* name, uint64_t trace_id, uint64_t parent_span_id,
                     std::optional<uint64_t> start_ns)
    : live_(true) {
  event_.trace_id = trace_id;
  event_.span_id = take_span_id();
  event_.parent_span_id = parent_span_id;
  event_.name = name;
  event_.start_ns = start_ns ? *start_ns : now_ns();
}

std::optional<SpanGuard> SpanGuard::open(const char* name, uint64_t trace_id,
                                         uint64_t parent_span_id, std::vector<std::string> keys) {
  // Checked before the optional exists: a named empty optional of this size
  // was cleared whole (a string store of 200 bytes) on every call, recording
  // or not.
  if (!recording()) return std::nullopt;
  // Built where the caller's optional lies: a guard built here and moved out
  // costs as much as the clearing did.
  if (keys.empty()) return std::optional<SpanGuard>(std::in_place, Opening{}, name, trace_id, parent_span_id);
  std::optional<SpanGuard> guard(std::in_place, Opening{}, name, trace_id, parent_span_id);
  guard->event_.keys = std::move(keys);
  return guard;
}

std::optional<SpanGuard> SpanGuard::open_with_key(const char* name, uint64_t trace_id, uint64_t parent_span_id,
                                                  std::string_view key) {
  return open_keyed(name, trace_id, parent_span_id, key, std::nullopt);
}

std::optional<SpanGuard> SpanGuard::open_with_key_at(const char* name, uint64_t trace_id, uint64_t parent_span_id,
                                                     std::string_view key, uint64_t start_ns) {
  return open_keyed(name, trace_id, parent_span_id, key, start_ns);
}

std::optional<SpanGuard> SpanGuard::open_keyed(const char* name, uint64_t trace_id, uint64_t parent_span_id,
                                               std::string_view key, std::optional<uint64_t> start_ns) {
  if (!recording()) return std::nullopt;
  std::optional<SpanGuard> guard(std::in_place, Opening{}, name, trace_id, parent_span_id, start_ns);
  SpanGuard& g = *guard;
  if (key.size() > kSpanInlineKeyBytes) {
    g.event_.keys.emplace_back(key);
  } else {
    g.has_inline_key_ = true;
    g.inline_key_size_ = static_cast<uint8_t>(key.size());
    std::memcpy(g.inline_key_, key.data(), key.size());
  }
  return guard;
}

void SpanGuard::take_from(SpanGuard& other) {
  event_ = std::move(other.event_);
  live_ = std::exchange(other.live_, false);
  has_inline_key_ = std::exchange(other.has_inline_key_, false);
  inline_key_size_ = other.inline_key_size_;
  if (has_inline_key_) std::memcpy(inline_key_, other.inline_key_, inline_key_size_);
}

SpanGuard::SpanGuard(SpanGuard&& other) noexcept { take_from(other); }

SpanGuard& SpanGuard::operator=(SpanGuard&& other) noexcept {
  if (this != &other) {
    finish();
    take_from(other);
  }
  return *this;
}

SpanGuard::~SpanGuard() { finish(); }

uint64_t SpanGuard::close() { return finish(); }

uint64_t SpanGuard::finish() {
  if (!live_) return 0;
  live_ = false;
  const uint64_t end = event_.end_ns = now_ns();
  if (has_inline_key_) {
    record_span_with_key(event_, std::string_view(inline_key_, inline_key_size_));
  } else if (event_.keys.empty() && event_.metadata.empty()) {
    // Staged from the guard's fields: no event moved out and torn down.
    offer_span([&](StagedSpan& out) { stage_fields(out, event_); });
  } else {
    record_span(std::move(event_));
  }
  return end;
}

std::optional<SpanGuard> span_with_key(uint64_t trace_id, uint64_t parent_span_id,
                                       const char* name, std::string_view key) {
  return SpanGuard::open_with_key(name, trace_id, parent_span_id, key);
}

// ---- Metadata --------------------------------------------------------------

namespace {

// Fixed notation, six decimals, the exact binary value rounded half to even.
std::string six_decimals(double v) {
  char buf[400];  // a double's full fixed form fits easily
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  return std::string(buf, r.ptr);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> byte_metadata(uint64_t uncompressed_bytes,
                                                               uint64_t compressed_bytes) {
  const double u = static_cast<double>(uncompressed_bytes);
  const double c = static_cast<double>(compressed_bytes);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(4);
  out.emplace_back("uncompressed_bytes", str_cat(uncompressed_bytes));
  out.emplace_back("compressed_bytes", str_cat(compressed_bytes));
  out.emplace_back("compression_ratio", six_decimals(uncompressed_bytes == 0 ? 0.0 : c / u));
  out.emplace_back("compression_factor", six_decimals(compressed_bytes == 0 ? 0.0 : u / c));
  return out;
}

}  // namespace lorvik
