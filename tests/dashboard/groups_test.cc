// The group table and the group graph.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/util/text.h"
#include "dashboard/report_fixture.h"
#include "scheduler/observability/groups.h"
#include "scheduler/observability/json_record.h"

namespace lorvik::scheduler::observability {
namespace {

using testing::S;

// Checks the group table and the group graph on groups written straight into the state's tables,
// without running tasks. Each test adds rows with chosen state counts, dependencies and sizes,
// then computes one of the reports and compares order, totals and edges. The last test calls the
// function that reduces a group's counts to one state code.
class GroupReports : public testing::ReportFixture {
 protected:
  TaskGroupState& group(const std::string& name, std::array<uint32_t, 8> counts, std::vector<std::string> deps = {},
                        int64_t memory_bytes = 0) {
    auto& t = access(st).tables();
    TaskGroupState g;
    g.name = SharedString(name);
    g.first_key = Key(str_cat("('", name, "', 0)"));
    g.state_counts = counts;
    g.memory_bytes = memory_bytes;
    for (auto& d : deps) g.related_groups.push_back(SharedString(d));
    g.prefix_id = access(st).get_or_create_prefix(name);
    // The index is taken from the size before the push, so it equals the new row's position; it
    // also reads g.name before g is moved from.
    t.group_index[g.name] = static_cast<uint32_t>(t.groups.size());
    t.groups.push_back(std::move(g));
    return t.groups.back();
  }
  // Counts are indexed by the numeric value of the state; the other seven stay 0.
  static std::array<uint32_t, 8> only(S s, uint32_t n) {
    std::array<uint32_t, 8> c{};
    c[static_cast<size_t>(s)] = n;
    return c;
  }
};

TEST_F(GroupReports, EmptyGivesEmptyArrays) {
  EXPECT_EQ(to_json(compute_groups(st, 1)), R"({"timestamp_ms":1,"groups":[],"total":0})");
  EXPECT_EQ(to_json(compute_group_graph(st, 1)),
            R"({"timestamp_ms":1,"names":[],"prefixes":[],"state":[],"total":[],"metadata":[],)"
            R"("dep_indptr":[0],"dep_indices":[]})");
}

// Totals decide first: most has 3, four groups have 2, gone has 0 because forgotten tasks do not
// count. Among the four, bytes order 100, 0, 0, -5, and the name settles a before b.
TEST_F(GroupReports, TableSortsByTotalBytesThenName) {
  group("b", only(S::Memory, 2), {}, 0);
  group("a", only(S::Memory, 2), {}, 0);
  group("neg", only(S::Memory, 2), {}, -5);
  group("big", only(S::Memory, 2), {}, 100);
  group("gone", only(S::Forgotten, 9));
  group("most", only(S::Waiting, 3)).metadata = SharedString("{\"layer\":1}");
  GroupsReport r = compute_groups(st, 0);
  std::vector<std::string> order;
  for (const auto& row : r.groups) order.push_back(row.name);
  EXPECT_EQ(order, (std::vector<std::string>{"most", "big", "a", "b", "neg", "gone"}));
  EXPECT_EQ(r.total, 6u);
  EXPECT_EQ(r.groups.back().total, 0u);
  EXPECT_EQ(r.groups.back().forgotten, 9u);
  auto json = boost::json::parse(to_json(r)).as_object();
  const auto& rows = json["groups"].as_array();
  // Metadata is carried as a string, not as a nested object, and a row without it has no such
  // field.
  EXPECT_EQ(rows[0].at("metadata").as_string(), "{\"layer\":1}");
  EXPECT_FALSE(rows[1].as_object().contains("metadata"));
}

TEST_F(GroupReports, TableIsCappedWithTheTotal) {
  for (size_t i = 0; i < kGroupRowLimit + 5; ++i) group(str_cat("g", i), only(S::Memory, 1));
  // Added last, so it appears only if the rows are sorted before the cut. It also makes the total
  // the limit plus 6, which counts the rows left out.
  group("largest", only(S::Memory, 7));
  GroupsReport r = compute_groups(st, 0);
  EXPECT_EQ(r.groups.size(), kGroupRowLimit);
  EXPECT_EQ(r.total, kGroupRowLimit + 6);
  EXPECT_EQ(r.groups[0].name, "largest");
}

TEST_F(GroupReports, GraphOrdersTopologicallyAndDropsBadEdges) {
  group("B", only(S::Memory, 1));
  group("A", only(S::Memory, 1));
  // Of C's six entries only B and A survive: the second A, C itself, the unknown name and the
  // group with nothing but forgotten tasks are left out.
  group("C", only(S::Processing, 1), {"B", "A", "A", "C", "nowhere", "gone"});
  group("gone", only(S::Forgotten, 3));
  group("X", only(S::Erred, 1), {"Y"});
  group("Y", only(S::Queued, 1), {"X"});
  group("Z", only(S::Released, 1), {"X"});
  GroupGraphReport g = compute_group_graph(st, 0);
  EXPECT_EQ(g.names, (std::vector<std::string>{"A", "B", "C", "X", "Y", "Z"}));
  EXPECT_EQ(g.state, (std::vector<uint8_t>{5, 5, 4, 6, 1, 0}));
  EXPECT_EQ(g.dep_indptr, (std::vector<uint32_t>{0, 0, 0, 2, 3, 4, 5}));
  // C lists A then B; the cycle's members point where they point.
  EXPECT_EQ(g.dep_indices, (std::vector<uint32_t>{0, 1, 4, 3, 3}));
  EXPECT_EQ(g.metadata.size(), 6u);
  EXPECT_FALSE(g.metadata[0].has_value());
}

TEST(GroupStateCodes, FirstConditionDecides) {
  struct Case {
    std::array<uint32_t, 8> counts;
    uint8_t code;
  };
  // The counts run released, waiting, queued, no-worker, processing, memory, erred, forgotten. One
  // erred task outweighs five in memory, processing outweighs waiting, and a single no-worker task
  // outweighs two in memory. Forgotten tasks have no say: four released beside nine forgotten give
  // 0.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0, 5, 1, 0}, 6}, {{0, 1, 0, 0, 1, 0, 0, 0}, 4}, {{0, 0, 3, 0, 0, 0, 0, 0}, 1},
      {{0, 0, 0, 1, 0, 2, 0, 0}, 1}, {{0, 0, 0, 0, 0, 2, 0, 0}, 5}, {{4, 0, 0, 0, 0, 0, 0, 9}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(group_state_code(c.counts), c.code);
}

}  // namespace
}  // namespace lorvik::scheduler::observability
