/*
 * Builds two capped reports, one on queued tasks and one on waiting tasks, and their JSON form.
 * Both walk the task table once, offer matching tasks to a TopK with their own ordering, and turn
 * only the survivors into rows. Memory for the selection is thus bounded by the smaller of the
 * limit and the number of matches. The selection holds plain pointers to task records, so the
 * state must stay unchanged from the walk until the rows are filled. In both, total counts beyond
 * the limit while returned is the number of rows.
 */
#include "scheduler/observability/queued.h"

#include <algorithm>
#include <tuple>

#include "scheduler/observability/json_record.h"

namespace lorvik::scheduler::observability {

namespace {

// The first `limit` entries of a walk in the order `before` gives, ties
// kept in walk order: a heap of at most `limit` entries whose top is the
// last one kept, so an entry past it is dropped at once.
template <class Entry, class Before>
class TopK {
 public:
  // No space is reserved for `limit` entries, so a very large limit costs nothing until entries
  // arrive.
  TopK(size_t limit, Before before) : limit_(limit), before_(before) {}

  void offer(Entry e) {
    // Without this return a zero limit would reach heap_.front() on an empty heap.
    if (limit_ == 0) return;
    // Later entries lose ties: the sequence number decides last.
    Ranked r{std::move(e), seq_++};
    // While there is room each entry is kept; after that a newcomer must beat the top. With limit
    // 2, ascending order and offers 5, 3, 4, the heap holds 5 and 3, then 4 replaces 5, and take()
    // gives 3, 4.
    if (heap_.size() < limit_) {
      heap_.push_back(std::move(r));
      std::push_heap(heap_.begin(), heap_.end(), cmp());
    } else if (cmp()(r, heap_.front())) {
      // pop_heap moves the worst entry to the back, where it is overwritten, and push_heap then
      // restores the heap order.
      std::pop_heap(heap_.begin(), heap_.end(), cmp());
      heap_.back() = std::move(r);
      std::push_heap(heap_.begin(), heap_.end(), cmp());
    }
  }

  // The kept entries, first first.
  std::vector<Entry> take() {
    // Sorting a max-heap by the same comparison leaves the best entry first. This ends the heap
    // order and the entries are moved out below, so take() must be the last call.
    std::sort_heap(heap_.begin(), heap_.end(), cmp());
    std::vector<Entry> out;
    out.reserve(heap_.size());
    for (auto& r : heap_) out.push_back(std::move(r.entry));
    return out;
  }

 private:
  struct Ranked {
    Entry entry;
    uint64_t seq;
  };
  // Orders by before_ in both directions and then by sequence number, which is unique, so no two
  // entries compare equal. It captures `this`, so a comparator must not outlive the object or be
  // kept across a move.
  auto cmp() const {
    return [this](const Ranked& a, const Ranked& b) {
      if (before_(a.entry, b.entry)) return true;
      if (before_(b.entry, a.entry)) return false;
      return a.seq < b.seq;
    };
  }

  size_t limit_;
  Before before_;
  uint64_t seq_ = 0;
  std::vector<Ranked> heap_;
};

template <class Entry, class Before>
TopK<Entry, Before> top_k(uint64_t limit, Before before) {
  return TopK<Entry, Before>(static_cast<size_t>(limit), before);
}

}  // namespace

QueuedReport compute_queued(const SchedulerState& st, uint64_t limit, uint64_t timestamp_ms) {
  const QueueSet& queued = st.tables().queued;
  QueuedReport report;
  report.timestamp_ms = timestamp_ms;
  report.total = queued.len();
  // A missing priority sorts first here.
  auto before = [](const TaskState* a, const TaskState* b) {
    // Two tasks without a priority are equal here and fall back to walk order; a task without one
    // comes before a task with one. The test also keeps the line below from reading an empty
    // optional.
    if (!a->priority || !b->priority) return !a->priority && b->priority;
    return *a->priority < *b->priority;
  };
  auto best = top_k<const TaskState*>(limit, before);
  // Members are marked on their records; a queued key without a record
  // counts in the total only.
  if (report.total > 0) {
    // The table walk is skipped altogether when nothing is queued.
    st.for_each_task([&](const Key& key, const TaskState& ts) {
      if (queued.members().holds(key, &ts)) best.offer(&ts);
    });
  }
  for (const TaskState* ts : best.take()) {
    QueuedTaskRow& row = report.tasks.emplace_back();
    row.key = ts->key.str();
    row.n_dependencies = ts->deps().size();
    row.n_dependents = ts->dependents.size();
    // Left unset when the task has none, and the JSON writer then omits the field.
    if (ts->priority) row.priority = std::pair<int64_t, int32_t>((*ts->priority).first, (*ts->priority).second);
  }
  report.returned = report.tasks.size();
  return report;
}

BlockedReport compute_blocked(const SchedulerState& st, uint64_t limit, uint64_t timestamp_ms) {
  BlockedReport report;
  report.timestamp_ms = timestamp_ms;
  // The most blocked tasks come first, and equal ones are ordered by their number of dependencies.
  // If A waits on 3 of 5, B on 3 of 8 and C on 4 of 4, the order is C, B, A.
  auto before = [](const TaskState* a, const TaskState* b) {
    if (a->waiting_on.size() != b->waiting_on.size()) return a->waiting_on.size() > b->waiting_on.size();
    return a->deps().size() > b->deps().size();
  };
  auto best = top_k<const TaskState*>(limit, before);
  st.for_each_task([&](const Key&, const TaskState& ts) {
    if (ts.state != SchedulerTaskState::Waiting) return;
    // Counted before the offer, so tasks that the limit drops, even a limit of 0, are still in the
    // total.
    ++report.total;
    best.offer(&ts);
  });
  for (const TaskState* ts : best.take()) {
    BlockedTaskRow& row = report.tasks.emplace_back();
    row.key = ts->key.str();
    row.n_waiting_on = ts->waiting_on.size();
    row.n_dependencies = ts->deps().size();
    row.n_dependents = ts->dependents.size();
    // begin() may be read only on a nonempty set; a waiting task with nothing left to wait on gets
    // a row without the two example fields. The example is whichever member iterates first, not a
    // chosen worst case.
    if (!ts->waiting_on.empty()) {
      const Key& example = *ts->waiting_on.begin();
      row.blocking_example_key = example.str();
      // The key may have no record, in which case the state is given as "Unknown" instead of
      // dropping the example.
      const TaskState* dep = st.task(example);
      row.blocking_example_state = std::string(dep ? to_string(dep->state) : std::string_view("Unknown"));
    }
  }
  report.returned = report.tasks.size();
  return report;
}

void write_json(JsonWriter& w, const QueuedTaskRow& v) {
  using T = QueuedTaskRow;
  write_fields(w, v,
               std::tuple{json_field("key", &T::key), json_field("n_dependencies", &T::n_dependencies),
                          json_field("n_dependents", &T::n_dependents),
                          json_field_omitted_when_absent("priority", &T::priority)});
}

void write_json(JsonWriter& w, const QueuedReport& v) {
  using T = QueuedReport;
  write_fields(w, v,
               std::tuple{json_field("timestamp_ms", &T::timestamp_ms), json_field("total", &T::total),
                          json_field("returned", &T::returned), json_field("tasks", &T::tasks)});
}

void write_json(JsonWriter& w, const BlockedTaskRow& v) {
  using T = BlockedTaskRow;
  write_fields(w, v,
               std::tuple{json_field("key", &T::key), json_field("n_waiting_on", &T::n_waiting_on),
                          json_field("n_dependencies", &T::n_dependencies),
                          json_field("n_dependents", &T::n_dependents),
                          json_field_omitted_when_absent("blocking_example_key", &T::blocking_example_key),
                          json_field_omitted_when_absent("blocking_example_state", &T::blocking_example_state)});
}

void write_json(JsonWriter& w, const BlockedReport& v) {
  using T = BlockedReport;
  write_fields(w, v,
               std::tuple{json_field("timestamp_ms", &T::timestamp_ms), json_field("total", &T::total),
                          json_field("returned", &T::returned), json_field("tasks", &T::tasks)});
}

}  // namespace lorvik::scheduler::observability
