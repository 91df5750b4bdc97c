/*
 * Reports on data moving between workers, in two forms: the transfers now pending, and running
 * totals for each key prefix. Pending transfers are joined with start times from the event log,
 * grouped by data key and source worker, and sorted by total size; only the groups within the
 * limit become rows. Until then the groups hold views and pointers into the scheduler's state, so
 * the state must not change during the build. The JSON for the metrics records follows each
 * record's own field list, while the report types list their fields here.
 */
#include "scheduler/observability/transfers.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include <functional>

#include <boost/unordered/unordered_flat_map.hpp>

#include "scheduler/observability/json_record.h"

namespace lorvik::scheduler::observability {

namespace {

// (data key, worker) by view: the state outlives the build.
struct PairKey {
  // Used in two roles that must not be mixed: `worker` is the destination in the map of start
  // times and the source in the map of groups.
  std::string_view key;
  std::string_view worker;
  bool operator==(const PairKey&) const = default;
};
struct PairKeyHash {
  size_t operator()(const PairKey& p) const noexcept {
    // The multiplier makes the two parts count differently, so exchanging key and worker generally
    // changes the hash.
    return std::hash<std::string_view>{}(p.key) * 31 + std::hash<std::string_view>{}(p.worker);
  }
};

// One report row in the making: the pending transfers of one data key from one source.
struct Group {
  // Absent when the log holds no start event for any of the group's destinations.
  std::optional<uint64_t> oldest_start_us;
  std::vector<std::string_view> destinations;
  // Points into the pending table. Its source, task and size stand for the whole group.
  const PendingTransfer* first = nullptr;
  std::string_view data_key;
  uint64_t copies = 0;
};

// The record's wire fields as members of the object being written.
template <class T>
void write_wire_members(JsonWriter& w, const T& v) {
  // Unpacks the record's field tuple and writes the members in the tuple's order. The caller opens
  // and closes the object, which lets it put members of its own beside these.
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          w.key(field.name);
          write_json(w, v.*(field.member));
        };
        (one(f), ...);
      },
      T::wire_fields());
}

template <class T>
void write_wire_record(JsonWriter& w, const T& v) {
  w.begin_object();
  write_wire_members(w, v);
  w.end_object();
}

}  // namespace

// Multiplies without overflowing, stopping at the nearest end of the range: 2^62 bytes times 2
// would be 2^63, so the largest int64_t is returned.
int64_t saturating_product(int64_t nbytes, uint64_t count) {
  int64_t out = 0;
  // The count is checked before the cast, since one above the signed maximum would turn negative.
  // The builtin returns true on overflow.
  if (count <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
      !__builtin_mul_overflow(nbytes, static_cast<int64_t>(count), &out)) {
    return out;
  }
  // Zero bytes with a count too large for the cast also lands here, and its product is still 0.
  if (nbytes == 0 || count == 0) return 0;
  return nbytes > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

TransfersReport compute_transfers(const SchedulerState& st, uint64_t limit, uint64_t timestamp_ms) {
  TransfersReport report;
  report.timestamp_ms = timestamp_ms;
  const auto& pending = st.tables().pending_transfers;
  report.total = pending.size();
  // With nothing pending, the walk through the event log is spared.
  if (pending.empty()) return report;

  // The newest start of each (data key, destination) still in the log.
  boost::unordered_flat_map<PairKey, uint64_t, PairKeyHash> started;
  const EventLog& events = st.tables().events;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& e = events.at(i);
    if (const auto* t = std::get_if<event::TransferStart>(&e.data)) {
      // The log is read from front to back, so a later start of the same pair replaces an earlier
      // one.
      started[PairKey{t->key.view(), t->to_worker.view()}] = e.timestamp_us;
    }
  }
  // Event times are subtracted from this value below, so it has to be on their clock;
  // `timestamp_ms` only labels the report.
  const uint64_t now_us = st.age_us();

  boost::unordered_flat_map<PairKey, size_t, PairKeyHash> group_index;
  std::vector<Group> groups;
  for (const auto& [pair, transfer] : pending) {
    const auto& [key, destination] = pair;
    // The value offered is the index that the emplace_back below will fill if the pair is new. An
    // index stays valid when the vector grows, which a pointer to a group would not.
    auto [it, fresh] = group_index.try_emplace(PairKey{key.view(), transfer.source.view()}, groups.size());
    if (fresh) {
      Group& g = groups.emplace_back();
      g.first = &transfer;
      g.data_key = key.view();
    }
    Group& g = groups[it->second];
    // A count of 0 is taken as one copy: counts 0 and 3 make 4 copies, which at 100 bytes each is
    // 400 bytes.
    g.copies += std::max<uint64_t>(transfer.count, 1);
    g.destinations.push_back(destination.view());
    if (auto s = started.find(PairKey{key.view(), destination.view()}); s != started.end()) {
      // Keeps the earliest start among the destinations: 8000 and 5000 give 5000. A transfer
      // without a start event leaves the value as it was.
      g.oldest_start_us = g.oldest_start_us ? std::min(*g.oldest_start_us, s->second) : s->second;
    }
  }

  // Sort by size, then turn only the rows within the limit into text.
  struct Sized {
    int64_t total_bytes;
    size_t group;
  };
  std::vector<Sized> order;
  order.reserve(groups.size());
  uint64_t sum = 0;  // wraps as two's complement
  for (size_t i = 0; i < groups.size(); ++i) {
    const int64_t bytes = saturating_product(groups[i].first->nbytes, groups[i].copies);
    // Added as unsigned because signed overflow would be undefined. The sum covers every group,
    // including those the limit leaves out.
    sum += static_cast<uint64_t>(bytes);
    order.push_back({bytes, i});
  }
  report.total_bytes = static_cast<int64_t>(sum);
  const size_t rows = static_cast<size_t>(std::min<uint64_t>(limit, order.size()));
  const auto larger = [](const Sized& a, const Sized& b) { return a.total_bytes > b.total_bytes; };
  // Sorting comes before the cut, so the largest groups are the ones kept. Equal sizes stay in the
  // order in which the groups were first met.
  std::stable_sort(order.begin(), order.end(), larger);
  order.resize(rows);

  report.transfers.reserve(rows);
  for (const Sized& s : order) {
    Group& g = groups[s.group];
    TransferInfo& row = report.transfers.emplace_back();
    row.data_key = std::string(g.data_key);
    row.from_worker = g.first->source.str();
    // Gives the destinations an alphabetical order that does not depend on how the pending table
    // is walked.
    std::sort(g.destinations.begin(), g.destinations.end());
    row.to_workers.assign(g.destinations.begin(), g.destinations.end());
    row.for_task = g.first->for_task.str();
    row.nbytes = g.first->nbytes;
    row.total_bytes = s.total_bytes;
    // Microseconds to whole milliseconds: a start at 1,500,000 and now at 4,250,900 give 2750. A
    // start not before now gives 0, where the unsigned subtraction could wrap.
    if (g.oldest_start_us) row.oldest_age_ms = now_us > *g.oldest_start_us ? (now_us - *g.oldest_start_us) / 1000 : 0;
  }
  // This counts groups while `total` counts pending transfers: 5 transfers in 2 groups under a
  // limit of 1 give a total of 5 and 1 returned.
  report.returned = report.transfers.size();
  return report;
}

TransferPrefixesReport compute_transfer_prefixes(const SchedulerState& st, uint64_t timestamp_ms) {
  TransferPrefixesReport report;
  report.timestamp_ms = timestamp_ms;
  TransferPrefixTotals totals = st.transfer_prefix_totals();
  report.prefixes.reserve(totals.size());
  for (auto& [prefix, metrics] : totals) report.prefixes.push_back({prefix, metrics});
  std::stable_sort(report.prefixes.begin(), report.prefixes.end(),
                   [](const TransferPrefixRow& a, const TransferPrefixRow& b) {
                     // Bytes received decide, and bytes sent only break ties: (10, 1), (3, 99),
                     // (10, 7) as received and sent come out as (10, 7), (10, 1), (3, 99).
                     if (a.metrics.recv_logical_bytes != b.metrics.recv_logical_bytes) {
                       return a.metrics.recv_logical_bytes > b.metrics.recv_logical_bytes;
                     }
                     return a.metrics.send_logical_bytes > b.metrics.send_logical_bytes;
                   });
  return report;
}

// These records are written from their own wire_fields(), so a field added there appears in the
// JSON with no change here.
void write_json(JsonWriter& w, const CodecBuckets& v) { write_wire_record(w, v); }
void write_json(JsonWriter& w, const TransferPrefixMetrics& v) { write_wire_record(w, v); }
void write_json(JsonWriter& w, const SpillPrefixMetrics& v) { write_wire_record(w, v); }

void write_json(JsonWriter& w, const TransferInfo& v) {
  using T = TransferInfo;
  write_fields(w, v,
               std::tuple{json_field("data_key", &T::data_key),
                          json_field_omitted_when_absent("from_worker", &T::from_worker),
                          json_field("to_workers", &T::to_workers), json_field("for_task", &T::for_task),
                          json_field("nbytes", &T::nbytes), json_field("total_bytes", &T::total_bytes),
                          json_field_omitted_when_absent("oldest_age_ms", &T::oldest_age_ms)});
}

void write_json(JsonWriter& w, const TransfersReport& v) {
  using T = TransfersReport;
  write_fields(w, v,
               std::tuple{json_field("timestamp_ms", &T::timestamp_ms), json_field("total", &T::total),
                          json_field("returned", &T::returned), json_field("total_bytes", &T::total_bytes),
                          json_field("transfers", &T::transfers)});
}

void write_json(JsonWriter& w, const TransferPrefixRow& v) {
  w.begin_object();
  // The prefix shares one flat object with the metrics, so no metrics field may be called "prefix"
  // as well.
  w.field("prefix", v.prefix);
  write_wire_members(w, v.metrics);
  w.end_object();
}

void write_json(JsonWriter& w, const TransferPrefixesReport& v) {
  using T = TransferPrefixesReport;
  write_fields(w, v, std::tuple{json_field("timestamp_ms", &T::timestamp_ms), json_field("prefixes", &T::prefixes)});
}

}  // namespace lorvik::scheduler::observability
