/*
 * Turns a task's place in the scheduler's state into report rows and writes the reports as JSON.
 * Each row starts from a key: a key in the table is filled from its record and group, and one that
 * is not gets a placeholder row. The detail report first gathers its rows (the task, what it waits
 * on, two bounded trees) and only then sends pointers to them through one backward pass over the
 * event log, which fills in missing workers. The dependency and dependent reports share one
 * template, differ in the relation they read and in their sort order, and skip the event pass.
 */
#include "scheduler/observability/task_detail.h"

#include <algorithm>
#include <array>
#include <deque>
#include <span>
#include <tuple>
#include <variant>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/types/key.h"
#include "scheduler/observability/json_record.h"
#include "scheduler/observability/task_list.h"
#include "scheduler/observability/text_cap.h"

namespace lorvik::scheduler::observability {

namespace {

// The counts, size and average keep their defaults (0, 0 and -1) and the worker stays absent. The
// text "Unknown" is also what workers_from_events tests to pass such a row over, so the two must
// change together.
TaskInfo unknown_row(const Key& key) {
  TaskInfo row;
  row.key = key.str();
  row.prefix = std::string(key_split(key.view()));
  row.state = "Unknown";
  return row;
}

TaskInfo row_of(const SchedulerState& st, const TaskState& ts) {
  TaskInfo row;
  row.key = ts.key.str();
  row.prefix = std::string(key_split(ts.key.view()));
  const auto& groups = st.tables().groups;
  // A task may have no group, or an index past the end of the list; both fields then stay absent
  // and the row is still made.
  if (ts.group_id && *ts.group_id < groups.size()) {
    const TaskGroupState& g = groups[*ts.group_id];
    row.group = g.name.str();
    if (g.metadata) row.group_metadata = g.metadata->str();
  }
  row.state = std::string(to_string(ts.state));
  row.nbytes = ts.nbytes;
  row.worker = current_worker(ts);
  row.n_dependencies = ts.deps().size();
  row.n_dependents = ts.dependents.size();
  row.duration_avg = prefix_duration_average(st, ts);
  // A traceback is the worker's text, of any length.
  if (const auto& tb = ts.traceback()) row.exception_text = capped_text(tb->view(), kRowTextCap);
  return row;
}

// Fills in the worker of rows whose task runs nowhere and is held nowhere:
// the worker of the newest placed, task_completed or task_erred event of
// its key. One walk back through the log serves every row of a report.
void workers_from_events(const SchedulerState& st, std::span<TaskInfo* const> rows) {
  // The map's keys are views into each row's own `key`, so no row may move or change its key while
  // the map lives. One key can have several rows, since a task can stand in the waiting list and
  // in a tree at once, hence the vector.
  boost::unordered_flat_map<std::string_view, std::vector<TaskInfo*>> wanted;
  for (TaskInfo* row : rows) {
    if (!row->worker && row->state != "Unknown") wanted[row->key].push_back(row);
  }
  const EventLog& log = st.tables().events;
  // The test runs before the decrement: a log of 3 is read at 2, 1, 0 and an empty log not at all.
  // The walk ends early once each wanted key has been met; a key without such an event makes it
  // read the whole log, and its rows keep no worker.
  for (size_t i = log.size(); i-- > 0 && !wanted.empty();) {
    std::visit(
        [&](const auto& d) {
          using E = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<E, event::Placed> || std::is_same_v<E, event::TaskCompleted> ||
                        std::is_same_v<E, event::TaskErred>) {
            auto it = wanted.find(d.key.view());
            if (it == wanted.end()) return;
            for (TaskInfo* row : it->second) row->worker = d.worker.str();
            // Dropping the key keeps older events from overwriting the newest worker, and lets the
            // loop stop when nothing is left to find.
            wanted.erase(it);
          }
        },
        log.at(i).data);
  }
}

// The first `n` children by size, largest first, equal sizes in the order
// given: one pass that keeps the best few, whatever the number of children.
class LargestChildren {
 public:
  struct Child {
    Key key;
    int64_t nbytes = 0;
  };

  // Insertion into a short sorted array. Sizes 5, 9, 9, 7 give [5], [9 5], [9 9 5] and then [9 9
  // 7]: the 7 beats the last 5 and takes its slot. Another 7 is turned away at the first test.
  void offer(const Key& key, int64_t nbytes) {
    // The full check must come first: with no child kept, `count_ - 1` would wrap around and index
    // far outside the array.
    if (count_ == kTreeChildren && nbytes <= best_[count_ - 1].nbytes) return;
    // The first free slot while there is room, otherwise the last slot, whose child is
    // overwritten.
    size_t at = std::min(count_, kTreeChildren - 1);
    // Later children lose ties: move down only past strictly smaller ones.
    while (at > 0 && best_[at - 1].nbytes < nbytes) {
      best_[at] = std::move(best_[at - 1]);
      --at;
    }
    best_[at] = Child{key, nbytes};
    if (count_ < kTreeChildren) ++count_;
  }

  // The span points into this object: it is good only while the object lives, and a later offer()
  // changes what it shows.
  std::span<const Child> taken() const { return {best_.data(), count_}; }

 private:
  std::array<Child, kTreeChildren> best_{};
  size_t count_ = 0;
};

// A dependency without a record counts as 0 bytes, so it is still offered and still counted as a
// child.
int64_t size_of(const TaskState* ts) { return ts ? ts->nbytes : 0; }

// The children of a tree node, offered to `best`; returns how many there are.
using ChildWalk = size_t (*)(const SchedulerState&, const TaskState&, LargestChildren&);

size_t walk_dependents(const SchedulerState&, const TaskState& ts, LargestChildren& best) {
  for (const TaskLink& d : ts.dependents) best.offer(d->key, d->nbytes);
  // The full count, not the number kept, so that the caller can tell whether children were left
  // out.
  return ts.dependents.size();
}

size_t walk_dependencies(const SchedulerState& st, const TaskState& ts, LargestChildren& best) {
  const auto& deps = ts.deps();
  for (size_t i = 0; i < deps.size(); ++i) best.offer(deps[i], size_of(st.dependency_record(ts, i)));
  return deps.size();
}

// The root itself is not a node; its children are, at depth 0 and without a parent. The first-in,
// first-out queue finishes one depth before the next. With 3 new children everywhere, depths 0 and
// 1 give 3 + 9 = 12 nodes, and the limit of 20 leaves room for 8 at depth 2.
std::vector<TaskTreeNode> build_task_tree(const SchedulerState& st, const TaskState& root, ChildWalk children) {
  struct Entry {
    Key key;
    uint64_t depth;
    std::optional<std::string> parent;
  };
  boost::unordered_flat_set<Key, KeyHash> visited;
  // The root counts as seen, so it cannot return as its own descendant. Other keys are marked when
  // queued rather than when taken out, so a child shared by two parents appears once, under the
  // parent that queued it first.
  visited.insert(root.key);
  std::deque<Entry> queue;
  auto enqueue = [&](const LargestChildren& best, uint64_t depth, const std::optional<std::string>& parent) {
    // A child already visited keeps its place among the few taken.
    for (const auto& child : best.taken()) {
      if (visited.insert(child.key).second) queue.push_back(Entry{child.key, depth, parent});
    }
  };
  {
    LargestChildren roots;
    children(st, root, roots);
    enqueue(roots, 0, std::nullopt);
  }
  std::vector<TaskTreeNode> nodes;
  while (!queue.empty() && nodes.size() < kTreeNodeLimit) {
    Entry entry = std::move(queue.front());
    queue.pop_front();
    // The record can be missing; the node is then a leaf with an "Unknown" row.
    const TaskState* ts = st.task(entry.key);
    LargestChildren best;
    const size_t n_children = ts ? children(st, *ts, best) : 0;
    // The flag compares the number of children with 3: a node with 4 has it set, one with 3 does
    // not, even if the node limit or an earlier visit keeps some of them out of the tree. Only the
    // parent is moved from, as the key is still needed for the children.
    nodes.push_back(TaskTreeNode{make_task_info(st, entry.key), entry.depth, std::move(entry.parent),
                                 n_children > kTreeChildren});
    if (ts) enqueue(best, entry.depth + 1, entry.key.str());
  }
  return nodes;
}

}  // namespace

TaskInfo make_task_info(const SchedulerState& st, const Key& key) {
  const TaskState* ts = st.task(key);
  return ts ? row_of(st, *ts) : unknown_row(key);
}

TaskInfo detail_task_info(const SchedulerState& st, const Key& key) {
  TaskInfo row = make_task_info(st, key);
  TaskInfo* rows[] = {&row};
  workers_from_events(st, rows);
  return row;
}

std::optional<TaskDetailReport> compute_task_detail(const SchedulerState& st, std::string_view key,
                                                    uint64_t timestamp_ms) {
  const TaskState* ts = st.task(Key(key));
  // A missing task gives no report at all, whereas detail_task_info answers the same key with an
  // "Unknown" row.
  if (!ts) return std::nullopt;
  TaskDetailReport report;
  report.timestamp_ms = timestamp_ms;
  // Every row as detail_task_info makes it, the event log read once for all.
  report.task = make_task_info(st, ts->key);
  for (const Key& k : ts->waiting_on) {
    if (report.waiting_on.size() == kDetailWaitingOnRows) break;
    report.waiting_on.push_back(make_task_info(st, k));
  }
  report.dependents_tree = build_task_tree(st, *ts, walk_dependents);
  report.dependency_tree = build_task_tree(st, *ts, walk_dependencies);
  // Pointers are taken only now that the vectors have stopped growing; a later push_back could
  // reallocate and leave them dangling.
  std::vector<TaskInfo*> rows{&report.task};
  for (TaskInfo& row : report.waiting_on) rows.push_back(&row);
  for (auto* tree : {&report.dependents_tree, &report.dependency_tree}) {
    for (TaskTreeNode& node : *tree) rows.push_back(&node.task);
  }
  workers_from_events(st, rows);
  return report;
}

namespace {

// The rows of the first `limit` relations `key_at` gives of `total`, sorted
// stably by `before`; absent when the table lacks `key`.
template <class Relations, class Before>
std::optional<TaskRelationReport> relation_report(const SchedulerState& st, std::string_view key, uint64_t limit,
                                                  uint64_t timestamp_ms, Relations relations, Before before) {
  const TaskState* ts = st.task(Key(key));
  if (!ts) return std::nullopt;
  TaskRelationReport report;
  report.timestamp_ms = timestamp_ms;
  report.key = std::string(key);
  // The callers' lambdas spell out a reference return type; with a deduced one, this line would
  // bind to a copy of the whole container.
  const auto& related = relations(*ts);
  report.total = related.size();
  // The minimum is taken in 64 bits and never exceeds the container's size, so the cast loses
  // nothing. A limit of 0 gives no rows, but `total` still tells the full count.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, related.size()));
  report.tasks.reserve(n);
  for (const auto& k : related) {
    if (report.tasks.size() == n) break;
    report.tasks.push_back(make_task_info(st, k));
  }
  // The limit has already been applied: sizes 1, 5, 9 with a limit of 2 come out as 5, 1 and not
  // as 9, 5.
  std::stable_sort(report.tasks.begin(), report.tasks.end(), before);
  report.returned = report.tasks.size();
  return report;
}

}  // namespace

std::optional<TaskRelationReport> compute_task_dependencies(const SchedulerState& st, std::string_view key,
                                                            uint64_t limit, uint64_t timestamp_ms) {
  // What is not in memory yet comes first: it is what the task waits for.
  return relation_report(
      st, key, limit, timestamp_ms, [](const TaskState& ts) -> const std::vector<Key>& { return ts.deps(); },
      [](const TaskInfo& a, const TaskInfo& b) {
        const bool am = a.state == "Memory";
        const bool bm = b.state == "Memory";
        // When just one of the two is in memory, `a` goes first exactly when `b` is that one. A
        // waiting task of 10 bytes thus precedes one in memory of 500. "Unknown" rows count as not
        // in memory.
        if (am != bm) return bm;
        return a.nbytes > b.nbytes;
      });
}

// Size alone orders these rows, whatever their state; equal sizes keep the order of the task's own
// list.
std::optional<TaskRelationReport> compute_task_dependents(const SchedulerState& st, std::string_view key,
                                                          uint64_t limit, uint64_t timestamp_ms) {
  return relation_report(
      st, key, limit, timestamp_ms, [](const TaskState& ts) -> const TaskLinks& { return ts.dependents; },
      [](const TaskInfo& a, const TaskInfo& b) { return a.nbytes > b.nbytes; });
}

// A member added to TaskInfo reaches the JSON only once it is listed here too.
void write_json(JsonWriter& w, const TaskInfo& v) {
  using T = TaskInfo;
  write_fields(w, v,
               std::tuple{json_field("key", &T::key), json_field("prefix", &T::prefix),
                          json_field_omitted_when_absent("group", &T::group),
                          json_field_omitted_when_absent("group_metadata", &T::group_metadata),
                          json_field("state", &T::state), json_field("nbytes", &T::nbytes),
                          json_field("worker", &T::worker), json_field("n_dependencies", &T::n_dependencies),
                          json_field("n_dependents", &T::n_dependents),
                          json_field("duration_avg", &T::duration_avg),
                          json_field_omitted_when_absent("exception_text", &T::exception_text)});
}

void write_json(JsonWriter& w, const TaskTreeNode& v) {
  using T = TaskTreeNode;
  write_fields(w, v,
               std::tuple{json_field("task", &T::task), json_field("depth", &T::depth),
                          json_field("parent_key", &T::parent_key), json_field("has_more_deps", &T::has_more_deps)});
}

void write_json(JsonWriter& w, const TaskDetailReport& v) {
  using T = TaskDetailReport;
  write_fields(w, v,
               std::tuple{json_field("timestamp_ms", &T::timestamp_ms), json_field("task", &T::task),
                          json_field("waiting_on", &T::waiting_on),
                          json_field("dependents_tree", &T::dependents_tree),
                          json_field("dependency_tree", &T::dependency_tree)});
}

void write_json(JsonWriter& w, const TaskRelationReport& v) {
  using T = TaskRelationReport;
  write_fields(w, v,
               std::tuple{json_field("timestamp_ms", &T::timestamp_ms), json_field("key", &T::key),
                          json_field("total", &T::total), json_field("returned", &T::returned),
                          json_field("tasks", &T::tasks)});
}

}  // namespace lorvik::scheduler::observability
