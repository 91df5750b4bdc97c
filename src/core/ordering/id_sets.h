// Immutable sets of ids for one ordering call, and the varint stream their
// scattered form is written in. A SetPool belongs to one call on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace lorvik::ordering::detail {

// A run of consecutive ids, lo to hi inclusive.
struct IdRun {
  uint32_t lo;
  uint32_t hi;
  bool operator==(const IdRun&) const = default;
};

// LEB128: seven bits a byte, low bits first. Only ever read back from
// streams this file's callers wrote, so the reader trusts its input.
inline uint8_t* put_varint(uint8_t* out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<uint8_t>(v);
  return out;
}
inline const uint8_t* get_varint(const uint8_t* in, uint64_t& v) {
  v = in[0];
  if (v < 0x80) return in + 1;  // most values here take one byte
  v &= 0x7F;
  for (unsigned shift = 7;; shift += 7) {
    ++in;
    v |= static_cast<uint64_t>(*in & 0x7F) << shift;
    if (*in < 0x80) return in + 1;
  }
}

// A handle on an immutable id set. A set that is one run of consecutive ids
// is held in the handle itself (lo in the low half, hi + 1 in the high half),
// so the commonest sets, singletons and blocks, take no storage and compare
// as plain numbers. Any other set is an index into its SetPool (high half
// zero); index 0 is the empty set, so the handle 0 is the empty set.
using SetRef = uint64_t;
inline constexpr SetRef kEmptySet = 0;

// Immutable id sets, each kept in one of two forms chosen by its content:
// - runs: its maximal runs of consecutive ids, ascending, 8 bytes a run. Sets
//   that follow the id layout of most structured graphs (tree reductions,
//   butterflies, blocked arrays) are one or a few long runs, and a run list
//   can be searched;
// - packed: the same runs as a varint stream, for sets whose runs are mostly
//   single ids (graphs without locality), at one to three bytes an id.
// Sets of many runs are interned by content, so each is stored once; sets of
// a few runs are cheaper to store again than to look up in a table that
// misses cache, so two handles may hold equal content: `same` compares
// content, and the form follows from the content alone.
class SetPool {
 public:
  // Room for the runs of a set while they are read; a view from runs() lives
  // until its scratch is used again.
  struct Scratch {
    IdRun one{};
    std::vector<IdRun> runs;
  };

  SetPool();
  static bool is_run(SetRef s) { return (s >> 32) != 0; }
  static SetRef run_ref(uint32_t lo, uint32_t hi) { return (static_cast<uint64_t>(hi) + 1) << 32 | lo; }
  static IdRun run_of(SetRef s) { return IdRun{static_cast<uint32_t>(s), static_cast<uint32_t>((s >> 32) - 1)}; }

  // Room for `sets` more stored sets without moving the per-set arrays.
  void reserve(size_t sets);
  uint32_t size_of(SetRef s) const {
    return is_run(s) ? static_cast<uint32_t>(s >> 32) - static_cast<uint32_t>(s) : stored_[s].size;
  }
  uint32_t run_count(SetRef s) const { return is_run(s) ? 1 : stored_[s].runs; }
  // Whether the set is stored as a varint stream.
  bool packed(SetRef s) const { return !is_run(s) && stored_[s].bytes != 0; }
  // Whether the set is stored and interned: no other handle has its content.
  bool interned(SetRef s) const { return !is_run(s) && stored_[s].hash != 0; }
  // Ask for a stored set's record, or the start of its ids (which reads the
  // record), to be fetched into cache.
  void prefetch(SetRef s) const {
    if (!is_run(s)) __builtin_prefetch(&stored_[s]);
  }
  void prefetch_ids(SetRef s) const {
    if (!is_run(s)) __builtin_prefetch(stored_[s].data);
  }
  // Whether two sets have equal content.
  bool same(SetRef a, SetRef b) const;
  // A hash of the content.
  uint64_t hash_of(SetRef s) const;
  // The runs of s, ascending and maximal.
  std::span<const IdRun> runs(SetRef s, Scratch& scratch) const;
  // Whether every id of `part` is in `whole`.
  bool is_subset(SetRef part, SetRef whole);
  // A set of canonical (ascending, maximal) runs: an existing one with the
  // same content or a new one.
  SetRef intern(std::span<const IdRun> runs);
  // The union of two sets.
  SetRef intern_union(SetRef a, SetRef b);
  // The union of two or more sets: the first when it holds all the others
  // (or another with the union's content), else their interned union.
  SetRef union_of(std::span<const SetRef> sets);

 private:
  // Sets with this many runs or more are interned.
  static constexpr size_t kInternFromRuns = 5;
  static constexpr size_t kBlockBytes = size_t{1} << 20;
  // Room for `extra` bytes at the end of the pool, 8-aligned; nothing is
  // committed until `commit` keeps them.
  uint8_t* reserve_tail(size_t extra);
  // Keeps the stored form just written at `at` (bytes 0 for a run list) as a
  // set, or returns an interned set with the same content.
  struct Stored {
    const uint8_t* data;
    uint32_t runs;
    uint32_t size;
    uint32_t bytes;  // length of a packed set's stream, 0 for a run list
    uint64_t hash;   // content hash of an interned set, 0 for the others
  };
  SetRef commit(const Stored& made, size_t used);
  static bool same_content(const Stored& a, const Stored& b);
  void grow_table();
  static uint64_t size_of_runs(std::span<const IdRun> runs);

  struct Block {
    std::unique_ptr<uint64_t[]> words;
    size_t used;  // bytes
    size_t capacity;
  };
  std::vector<Block> blocks_;
  // Everything about a stored set but its ids, in one place: one cache miss.
  std::vector<Stored> stored_;
  // Open addressing over interned sets: the high half of the hash beside the
  // set index, so a probe rarely leaves the table; kEmptySlot when free.
  static constexpr uint64_t kEmptySlot = ~0ull;
  std::vector<uint64_t> table_;
  size_t interned_ = 0;
  Scratch scratch_a_, scratch_b_;
  std::vector<IdRun> merged_, merged_more_;
};

}  // namespace lorvik::ordering::detail
