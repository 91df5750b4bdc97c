// Spans of one task timed where their work happens and put into the ring
// later, when the owner lets them go.
//
// A Python task's phases run under the interpreter lock, which every executor
// thread of the worker waits for. Recording a span there takes the ring's
// lock, shared with every recording thread of the process, whose cache line
// is nearly always on another core: each record lengthened the lock's hold,
// and so every other executor's wait. Held here, a span only reads the clock
// and takes its id as it starts (ids are taken when spans start, which is
// what a poller of the ring reasons from); declared before the lock is
// taken, the holder records them once it has been let go.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lorvik {

class HeldSpans {
 public:
  // The spans one holder keeps; a span opened beyond them is recorded as it
  // closes, as a guard's would be.
  static constexpr size_t kCapacity = 4;

  // Every span gets `trace_id`, `parent_span_id` and `key` as its only key.
  // `key`'s text must outlive the holder.
  HeldSpans(uint64_t trace_id, uint64_t parent_span_id, std::string_view key)
      : trace_id_(trace_id), parent_span_id_(parent_span_id), key_(key) {}
  HeldSpans(const HeldSpans&) = delete;
  HeldSpans& operator=(const HeldSpans&) = delete;
  // Records every closed span, oldest opened first; spans still open are
  // dropped (their scope outlived the holder).
  ~HeldSpans();

  // An open span: started when made, closed (end_ns = now_ns) when it goes
  // out of scope on any path. Inert when recording was off at its opening.
  class Scope {
   public:
    Scope(Scope&& other) noexcept
        : owner_(other.owner_),
          index_(other.index_),
          name_(other.name_),
          span_id_(other.span_id_),
          start_ns_(other.start_ns_) {
      other.owner_ = nullptr;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;
    ~Scope();

    // Closes the span at `end`, a steady-clock reading the caller has just
    // taken; the scope's end then records nothing more.
    void close_at(std::chrono::steady_clock::time_point end);

   private:
    friend class HeldSpans;
    Scope(HeldSpans* owner, size_t index, const char* name, uint64_t span_id, uint64_t start_ns)
        : owner_(owner), index_(index), name_(name), span_id_(span_id), start_ns_(start_ns) {}
    HeldSpans* owner_;  // null when inert
    size_t index_;      // kCapacity when the holder had no room: recorded at the close
    const char* name_;
    uint64_t span_id_;
    uint64_t start_ns_;
  };

  // Opens a span named `name` (static text) starting now, with a fresh span
  // id; one atomic load when recording is off.
  [[nodiscard]] Scope open(const char* name);
  // open() starting at `start`, a steady-clock reading the caller has just
  // taken: a phase that times itself for other ends stamps its span from the
  // same reading instead of reading the clock again.
  [[nodiscard]] Scope open_at(const char* name, std::chrono::steady_clock::time_point start);

 private:
  struct Held {
    const char* name = nullptr;
    uint64_t span_id = 0;
    uint64_t start_ns = 0;
    uint64_t end_ns = 0;
    bool closed = false;
  };
  Scope hold(const char* name, uint64_t span_id, uint64_t start_ns);
  void close(const Scope& scope, uint64_t end_ns);
  void record(const char* name, uint64_t span_id, uint64_t start_ns, uint64_t end_ns) const;

  uint64_t trace_id_;
  uint64_t parent_span_id_;
  std::string_view key_;
  std::array<Held, kCapacity> spans_{};
  size_t opened_ = 0;
};

}  // namespace lorvik
