// WireBytes: a Python object whose only ability is to lend a shared byte
// block through the buffer protocol (one-dimensional, unsigned bytes,
// read-only), so numpy can build arrays over received bytes without a copy.
// Not published in the module; Python meets it only as an array's base.
// Requires the interpreter lock.
#pragma once

#include <Python.h>

#include "core/types/shared.h"

namespace lorvik::python {

// A new WireBytes holding one reference to the block; nullptr with an error set.
PyObject* make_wire_bytes(SharedBytes bytes);

}  // namespace lorvik::python
