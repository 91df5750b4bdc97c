// The observability reports' costs, beside their peers measured in the same
// run. The task graph's figures are in observability_graph.h.
#include "bench/observability_graph.h"

int main() {
  lorvik::bench::graph_figures();
  return 0;
}
