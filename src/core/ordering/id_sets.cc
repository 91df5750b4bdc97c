// Storage, interning, union and subset test of the connectivity walk's id sets.
#include "core/ordering/id_sets.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace lorvik::ordering::detail {

namespace {

uint64_t finish_hash(uint64_t h) {
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h | 1;  // 0 marks sets that are not interned
}

// The runs are mixed independently and summed (the lists are sorted, so order
// carries no information): no dependency chain, so long sets hash at memory speed.
uint64_t hash_runs(std::span<const IdRun> runs) {
  uint64_t h = 0x9E3779B97F4A7C15ull * (runs.size() + 1);
  for (IdRun r : runs) {
    uint64_t x = ((static_cast<uint64_t>(r.hi) << 32 | r.lo) + 0x632BE59BD9B4E019ull) * 0xBF58476D1CE4E5B9ull;
    h += x ^ (x >> 29);
  }
  return finish_hash(h);
}

// A packed set's stream is a function of its content, so its bytes hash it.
uint64_t hash_bytes(const uint8_t* data, size_t len) {
  uint64_t h = 0x9E3779B97F4A7C15ull * (len + 1);
  size_t at = 0;
  for (; at + 8 <= len; at += 8) {
    uint64_t w;
    std::memcpy(&w, data + at, 8);
    uint64_t x = (w + 0x632BE59BD9B4E019ull + at) * 0xBF58476D1CE4E5B9ull;
    h += x ^ (x >> 29);
  }
  if (at < len) {
    uint64_t w = 0;
    std::memcpy(&w, data + at, len - at);
    uint64_t x = (w + 0x632BE59BD9B4E019ull + at) * 0xBF58476D1CE4E5B9ull;
    h += x ^ (x >> 29);
  }
  return finish_hash(h);
}

// Sets whose runs average fewer than this many ids are packed.
constexpr uint64_t kPackBelowRunLength = 4;

bool packs(uint32_t run_count, uint32_t size) {
  // Past 2^28 runs a stream could outgrow its 32-bit length.
  return size < kPackBelowRunLength * static_cast<uint64_t>(run_count) && run_count < (1u << 28);
}

size_t varint_bytes(uint64_t v) { return static_cast<size_t>(std::bit_width(v | 1) + 6) / 7; }

// The stream of a packed set: per run, the gap after the previous run (which
// is at least one id, so it is counted from the id after that) shifted left
// by one, with the low bit set for a run of two ids or more; then, for those,
// the run's length less two.
size_t packed_bytes(std::span<const IdRun> runs) {
  size_t bytes = 0;
  uint64_t next = 0;
  for (IdRun r : runs) {
    bytes += varint_bytes((r.lo - next) << 1);
    if (r.hi != r.lo) bytes += varint_bytes(r.hi - r.lo - 1);
    next = static_cast<uint64_t>(r.hi) + 2;
  }
  return bytes;
}

// `next` is the least id the first run can start at: 0 for a whole stream.
uint8_t* pack_runs(std::span<const IdRun> runs, uint8_t* out, uint64_t next = 0) {
  for (IdRun r : runs) {
    const uint64_t gap = r.lo - next;
    if (r.hi == r.lo) {
      out = put_varint(out, gap << 1);
    } else {
      out = put_varint(out, gap << 1 | 1);
      out = put_varint(out, r.hi - r.lo - 1);
    }
    next = static_cast<uint64_t>(r.hi) + 2;
  }
  return out;
}

// Reads the run at `in`, given the least id it can start at (updated for the
// next run); returns the end of what it read.
inline const uint8_t* unpack_run(const uint8_t* in, uint64_t& next, IdRun& run) {
  uint64_t word;
  in = get_varint(in, word);
  const uint64_t lo = next + (word >> 1);
  uint64_t hi = lo;
  if (word & 1) {
    uint64_t extra;
    in = get_varint(in, extra);
    hi = lo + 1 + extra;
  }
  run = IdRun{static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)};
  next = hi + 2;
  return in;
}

void unpack_runs(const uint8_t* in, uint32_t run_count, std::vector<IdRun>& out) {
  out.resize(run_count);
  uint64_t next = 0;
  for (IdRun& r : out) in = unpack_run(in, next, r);
}

// Appends run r to the runs ending at `out`, joining it to the last one when
// they touch or overlap; the input comes in ascending order of lo.
inline IdRun* push_run(IdRun* begin, IdRun* out, IdRun r) {
  if (out != begin && static_cast<uint64_t>(out[-1].hi) + 1 >= r.lo) {
    if (r.hi > out[-1].hi) out[-1].hi = r.hi;
    return out;
  }
  *out = r;
  return out + 1;
}

// Reads the runs of one set in ascending order, from either form.
class RunReader {
 public:
  RunReader() = default;
  void start_packed(const uint8_t* at, uint32_t count) {
    at_ = at;
    left_ = count;
    packed_ = true;
    next_ = 0;
    if (left_ != 0) read();
  }
  void start_runs(const IdRun* runs, uint32_t count) {
    runs_ = runs;
    left_ = count;
    packed_ = false;
    if (left_ != 0) run_ = *runs_;
  }
  bool more() const { return left_ != 0; }
  const IdRun& front() const { return run_; }
  void advance() {
    if (--left_ == 0) return;
    if (packed_) {
      read();
    } else {
      run_ = *++runs_;
    }
  }

 private:
  void read() { at_ = unpack_run(at_, next_, run_); }

  const uint8_t* at_ = nullptr;
  const IdRun* runs_ = nullptr;
  IdRun run_{};
  uint64_t next_ = 0;
  uint32_t left_ = 0;
  bool packed_ = false;
};

// Writes ascending runs as a packed stream, joining runs that touch or
// overlap, and counts the maximal runs and ids written.
class PackedWriter {
 public:
  explicit PackedWriter(uint8_t* out) : begin_(out), out_(out) {}
  void push(IdRun r) {
    if (open_ && static_cast<uint64_t>(pending_.hi) + 1 >= r.lo) {
      pending_.hi = std::max(pending_.hi, r.hi);
      return;
    }
    flush();
    pending_ = r;
    open_ = true;
  }
  // Ends the stream; returns its length.
  size_t finish() {
    flush();
    return static_cast<size_t>(out_ - begin_);
  }
  uint32_t run_count() const { return runs_; }
  uint64_t size() const { return size_; }
  IdRun first() const { return first_; }

 private:
  void flush() {
    if (!open_) return;
    if (runs_ == 0) first_ = pending_;
    out_ = pack_runs({&pending_, 1}, out_, next_);
    next_ = static_cast<uint64_t>(pending_.hi) + 2;
    ++runs_;
    size_ += static_cast<uint64_t>(pending_.hi) - pending_.lo + 1;
    open_ = false;
  }

  uint8_t* begin_;
  uint8_t* out_;
  uint64_t next_ = 0;
  IdRun pending_{}, first_{};
  bool open_ = false;
  uint32_t runs_ = 0;
  uint64_t size_ = 0;
};

// Merging more sets than this at once is done pairwise in scratch lists: the
// pick of the least run scans every reader.
constexpr size_t kMergeAtOnce = 8;

// The most bytes a packed run takes: varints of a 33-bit gap word and a
// 32-bit length.
constexpr size_t kMaxRunBytes = 10;

// The canonical runs of the union of two canonical run lists, written at
// `out` (room for both); returns the end.
IdRun* merge_runs(std::span<const IdRun> a, std::span<const IdRun> b, IdRun* out) {
  IdRun* begin = out;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) out = push_run(begin, out, a[i].lo <= b[j].lo ? a[i++] : b[j++]);
  for (; i < a.size(); ++i) out = push_run(begin, out, a[i]);
  for (; j < b.size(); ++j) out = push_run(begin, out, b[j]);
  return out;
}

}  // namespace

uint64_t SetPool::size_of_runs(std::span<const IdRun> runs) {
  uint64_t size = 0;
  for (IdRun r : runs) size += static_cast<uint64_t>(r.hi) - r.lo + 1;
  return size;
}

SetPool::SetPool() {
  stored_.push_back(Stored{nullptr, 0, 0, 0, 0});
  table_.assign(64, kEmptySlot);
}

void SetPool::reserve(size_t sets) {
  stored_.reserve(stored_.size() + sets);
}

std::span<const IdRun> SetPool::runs(SetRef s, Scratch& scratch) const {
  if (is_run(s)) {
    scratch.one = run_of(s);
    return {&scratch.one, 1};
  }
  const Stored& set = stored_[s];
  if (set.bytes != 0) {
    unpack_runs(set.data, set.runs, scratch.runs);
    return scratch.runs;
  }
  return {reinterpret_cast<const IdRun*>(set.data), set.runs};
}

// A set's form and stored bytes follow from its content, so equal content
// is equal bytes.
bool SetPool::same_content(const Stored& a, const Stored& b) {
  if (a.size != b.size || a.runs != b.runs || a.bytes != b.bytes) return false;
  const size_t len = a.bytes != 0 ? a.bytes : a.runs * sizeof(IdRun);
  return std::memcmp(a.data, b.data, len) == 0;
}

bool SetPool::same(SetRef a, SetRef b) const {
  if (a == b) return true;
  // Stored sets have two or more runs, so never equal a single run.
  if (is_run(a) || is_run(b)) return false;
  const Stored &x = stored_[a], &y = stored_[b];
  if (x.hash != 0 && y.hash != 0) return false;  // interned sets are unique
  return same_content(x, y);
}

uint64_t SetPool::hash_of(SetRef s) const {
  if (is_run(s)) {
    IdRun one = run_of(s);
    return hash_runs({&one, 1});
  }
  const Stored& set = stored_[s];
  if (set.hash != 0) return set.hash;
  if (set.bytes != 0) return hash_bytes(set.data, set.bytes);
  return hash_runs({reinterpret_cast<const IdRun*>(set.data), set.runs});
}

// Whether `part` is contained in `whole`, both canonical runs. Runs of `whole`
// are maximal, so each run of `part` must lie inside a single one of them.
bool SetPool::is_subset(SetRef part_set, SetRef whole_set) {
  if (size_of(part_set) > size_of(whole_set)) return false;
  if (part_set == kEmptySet) return true;
  auto part = runs(part_set, scratch_a_), whole = runs(whole_set, scratch_b_);
  if (part.front().lo < whole.front().lo || part.back().hi > whole.back().hi) return false;
  auto from = whole.begin();
  const bool jump = part.size() * 16 < whole.size();
  for (IdRun r : part) {
    if (jump) {
      from = std::lower_bound(from, whole.end(), r.hi, [](IdRun w, uint32_t id) { return w.hi < id; });
    } else {
      while (from != whole.end() && from->hi < r.hi) ++from;
    }
    if (from == whole.end() || from->lo > r.lo) return false;
  }
  return true;
}

// Stored sets live in large blocks that never move: a growing vector would
// copy everything written so far at each doubling, and fault the new pages in
// again.
uint8_t* SetPool::reserve_tail(size_t extra) {
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < extra) {
    const size_t capacity = std::max(kBlockBytes, (extra + 7) & ~size_t{7});
    blocks_.push_back(Block{std::unique_ptr<uint64_t[]>(new uint64_t[capacity / 8]), 0, capacity});
  }
  Block& block = blocks_.back();
  return reinterpret_cast<uint8_t*>(block.words.get()) + block.used;
}

void SetPool::grow_table() {
  std::vector<uint64_t> bigger(table_.size() * 2, kEmptySlot);
  const size_t mask = bigger.size() - 1;
  for (uint64_t entry : table_) {
    if (entry == kEmptySlot) continue;
    size_t slot = stored_[static_cast<uint32_t>(entry)].hash & mask;
    while (bigger[slot] != kEmptySlot) slot = (slot + 1) & mask;
    bigger[slot] = entry;
  }
  table_.swap(bigger);
}

SetRef SetPool::commit(const Stored& made, size_t used) {
  Stored set = made;
  size_t slot = 0;
  if (set.runs >= kInternFromRuns) {
    set.hash = set.bytes != 0 ? hash_bytes(set.data, set.bytes)
                              : hash_runs({reinterpret_cast<const IdRun*>(set.data), set.runs});
    const uint64_t tag = set.hash & 0xFFFFFFFF00000000ull;
    const size_t mask = table_.size() - 1;
    for (slot = set.hash & mask; table_[slot] != kEmptySlot; slot = (slot + 1) & mask) {
      if ((table_[slot] & 0xFFFFFFFF00000000ull) != tag) continue;
      const uint32_t s = static_cast<uint32_t>(table_[slot]);
      if (stored_[s].hash == set.hash && same_content(stored_[s], set)) return s;  // the tail is reused
    }
  }
  blocks_.back().used += (used + 7) & ~size_t{7};
  stored_.push_back(set);
  const uint32_t s = static_cast<uint32_t>(stored_.size() - 1);
  if (set.hash != 0) {
    table_[slot] = (set.hash & 0xFFFFFFFF00000000ull) | s;
    if (++interned_ * 2 >= table_.size()) grow_table();
  }
  return s;
}

SetRef SetPool::intern(std::span<const IdRun> runs) {
  if (runs.empty()) return kEmptySet;
  if (runs.size() == 1) return run_ref(runs[0].lo, runs[0].hi);
  const uint64_t size = size_of_runs(runs);
  const auto count = static_cast<uint32_t>(runs.size());
  if (packs(count, static_cast<uint32_t>(size))) {
    const size_t used = packed_bytes(runs);
    uint8_t* at = reserve_tail(used);
    pack_runs(runs, at);
    return commit(Stored{at, count, static_cast<uint32_t>(size), static_cast<uint32_t>(used), 0}, used);
  }
  uint8_t* at = reserve_tail(runs.size() * sizeof(IdRun));
  std::memcpy(at, runs.data(), runs.size() * sizeof(IdRun));
  return commit(Stored{at, count, static_cast<uint32_t>(size), 0, 0}, runs.size() * sizeof(IdRun));
}

SetRef SetPool::intern_union(SetRef a, SetRef b) {
  if (a == kEmptySet) return b;
  if (b == kEmptySet) return a;
  if (is_run(a) && is_run(b)) {
    // Two blocks: one block again when they touch, as in every reduction step.
    IdRun x = run_of(a), y = run_of(b);
    if (y.lo < x.lo) std::swap(x, y);
    if (static_cast<uint64_t>(x.hi) + 1 >= y.lo) return run_ref(x.lo, std::max(x.hi, y.hi));
  }
  const SetRef both[] = {a, b};
  return union_of(both);
}

SetRef SetPool::union_of(std::span<const SetRef> sets) {
  if (sets.size() > kMergeAtOnce) {
    auto first = runs(sets[0], scratch_a_);
    merged_.assign(first.begin(), first.end());
    for (size_t i = 1; i < sets.size(); ++i) {
      auto more = runs(sets[i], scratch_a_);
      merged_more_.resize(merged_.size() + more.size());
      merged_more_.resize(static_cast<size_t>(merge_runs(merged_, more, merged_more_.data()) - merged_more_.data()));
      merged_.swap(merged_more_);
    }
    const uint64_t size = size_of_runs(merged_);
    for (SetRef s : sets) {
      if (size_of(s) == size) return s;
    }
    return intern(merged_);
  }
  // Merge every set's runs at once straight into a packed stream at the end
  // of the pool: a union never has more runs than its parts together.
  RunReader readers[kMergeAtOnce];
  IdRun inline_runs[kMergeAtOnce];
  size_t bound = 0;
  for (size_t i = 0; i < sets.size(); ++i) {
    const SetRef s = sets[i];
    bound += kMaxRunBytes * run_count(s);
    if (is_run(s)) {
      inline_runs[i] = run_of(s);
      readers[i].start_runs(&inline_runs[i], 1);
    } else if (stored_[s].bytes != 0) {
      readers[i].start_packed(stored_[s].data, stored_[s].runs);
    } else {
      readers[i].start_runs(reinterpret_cast<const IdRun*>(stored_[s].data), stored_[s].runs);
    }
  }
  uint8_t* at = reserve_tail(bound);
  PackedWriter out(at);
  if (sets.size() == 2) {
    // The common case, with both readers kept in registers.
    RunReader a = readers[0], b = readers[1];
    while (a.more() && b.more()) {
      RunReader& least = a.front().lo <= b.front().lo ? a : b;
      out.push(least.front());
      least.advance();
    }
    for (RunReader* rest : {&a, &b}) {
      for (; rest->more(); rest->advance()) out.push(rest->front());
    }
  } else {
    for (;;) {
      RunReader* least = nullptr;
      for (size_t i = 0; i < sets.size(); ++i) {
        if (readers[i].more() && (least == nullptr || readers[i].front().lo < least->front().lo)) least = &readers[i];
      }
      if (least == nullptr) break;
      out.push(least->front());
      least->advance();
    }
  }
  const size_t used = out.finish();
  // Each part is a subset of the union, so one of the union's size is it.
  for (SetRef s : sets) {
    if (size_of(s) == out.size()) return s;
  }
  if (out.run_count() == 1) return run_ref(out.first().lo, out.first().hi);
  const auto size = static_cast<uint32_t>(out.size());
  if (packs(out.run_count(), size)) return commit(Stored{at, out.run_count(), size, static_cast<uint32_t>(used), 0}, used);
  unpack_runs(at, out.run_count(), merged_);
  return intern(merged_);
}

}  // namespace lorvik::ordering::detail
