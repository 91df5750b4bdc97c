// The scheduler's expression expander as the Python host makes it: unpickles
// a client's expression, asks it for its records blob (or its plain task
// records), decodes the blob and builds the specs with the interpreter lock
// released, and asks it for its output keys. Runs on a blocking-pool thread
// of the scheduler and takes the interpreter lock itself, only around Python
// work. Unpickling runs client code in the scheduler process: a host installs
// the expander only where the clients that can connect are trusted.
#pragma once

#include <memory>

#include "scheduler/expand/expansion.h"

namespace lorvik::python {

// The expander callback; stateless apart from `limits`, safe to call from
// several threads at once.
std::shared_ptr<const expand::Expander> make_python_expander(expand::DecodeLimits limits);

}  // namespace lorvik::python
