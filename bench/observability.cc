// The observability reports' costs, beside their peers measured in the same
// run: the task graph (observability_graph.h), the /metrics text
// (observability_metrics.h) and the span and log queries over many workers
// (observability_fanout.h).
#include "bench/observability_fanout.h"
#include "bench/observability_graph.h"
#include "bench/observability_metrics.h"

int main() {
  lorvik::bench::metrics_figures();
  lorvik::bench::fanout_figures();
  lorvik::bench::graph_figures();
  return 0;
}
