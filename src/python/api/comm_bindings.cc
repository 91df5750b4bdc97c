// Module functions and constants of the secure transports.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include "comm/tls.h"
#include "comm/ws.h"
#include "python/convert/args.h"
#include "python/api/bindings.h"

namespace nb = nanobind;

namespace lorvik::python {

void register_comm(nb::module_& m) {
  // Made a std::string because that is the type the included nanobind/stl/string.h converts to a
  // Python str.
  m.attr("INNER_MTLS_SNI") = std::string(comm::kInnerMtlsSni);
  m.def(
      "generate_tls_material",
      [](nb::handle names) {
        // The argument arrives as a bare handle and is read item by item, which lets the helpers
        // name `subject_alt_names` when they refuse one. Each name is copied into `list`, which
        // then owns it.
        std::vector<std::string> list;
        for_each_item(names.ptr(), "subject_alt_names",
                      [&](PyObject* item) { list.emplace_back(str_item(item, "subject_alt_names")); });
        // A failed generation is raised as a RuntimeError; the pair of strings otherwise becomes a
        // Python tuple through nanobind/stl/pair.h.
        return value_or_raise(PyError::Runtime, comm::generate_self_signed_pems(std::move(list)));
      },
      nb::arg("subject_alt_names"),
      "Generate a self-signed TLS cert + key (PEM-encoded strings) for the\n"
      "given subject alternative names.\n\n"
      "Each SAN is interpreted as a DNS name unless it parses as an IP\n"
      "address (then it becomes an IP SAN). Returns `(cert_pem, key_pem)`.\n\n"
      "Deployments mint a certificate with the scheduler's public IP as a SAN,\n"
      "ship the certificate and key to the scheduler side (keep the key file\n"
      "readable by its owner only) and the certificate alone to the user's\n"
      "machine as `tls_ca_file`.");
}

}  // namespace lorvik::python
