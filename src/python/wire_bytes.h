// WireBytes: a Python object whose only ability is to lend bytes held on the
// C++ side through the buffer protocol (one-dimensional, unsigned bytes,
// read-only), so numpy arrays and unpickled buffers can lie over received
// bytes without a copy. Not published in the module; Python meets it only as
// the base of such objects. Requires the interpreter lock.
#pragma once

#include <Python.h>

#include <variant>

#include "core/messages/serialized_value.h"
#include "core/types/shared.h"

namespace lorvik::python {

// What a WireBytes lends and keeps alive: a shared block, an owned byte
// string, or a borrowed buffer together with its owner.
using WireStorage = std::variant<SharedBytes, Bytes, ZeroCopyBuffer>;

// A new WireBytes holding the storage; nullptr with an error set.
PyObject* make_wire_bytes(WireStorage storage);

}  // namespace lorvik::python
