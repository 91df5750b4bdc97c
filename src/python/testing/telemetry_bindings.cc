// Private hooks on the client telemetry queue: take or let go of ownership,
// count what is queued and run one flush without a connection.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "client/telemetry.h"
#include "python/api/bindings.h"

namespace nb = nanobind;

namespace lorvik::python {

void register_telemetry_hooks(nb::module_& m) {
  namespace t = client::telemetry;
  m.def("_telemetry_take_ownership", &t::try_take_ownership);
  m.def("_telemetry_release_ownership", &t::release_ownership);
  m.def("_telemetry_pending_events", &t::pending_events);
  // One flush for client `client`: None when there is nothing to send, else
  // (span names newest first, event kinds oldest first, sample count).
  m.def("_telemetry_flush", [](const std::string& client) -> nb::object {
    std::vector<ClientMetricsPoint> samples;
    auto msg = t::take_flush(SharedString(client), samples);
    if (!msg) return nb::none();
    nb::list spans;
    for (const SpanEventWire& s : msg->spans) spans.append(nb::str(s.name.c_str()));
    nb::list events;
    for (const ClientEventWire& e : msg->events) {
      nb::list meta;
      for (const auto& [k, v] : e.metadata) meta.append(nb::make_tuple(k, v));
      events.append(nb::make_tuple(e.kind, e.key ? nb::cast(std::string(e.key->view())) : nb::none(), meta));
    }
    return nb::make_tuple(spans, events, msg->metrics.size());
  });
}

}  // namespace lorvik::python
