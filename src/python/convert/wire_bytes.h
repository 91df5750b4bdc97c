// WireBytes: a Python object whose only ability is to lend bytes held on the
// C++ side through the buffer protocol (one-dimensional, unsigned bytes,
// read-only), so numpy arrays and unpickled buffers can lie over received
// bytes without a copy. Not published in the module; Python meets it only as
// the base of such objects. Requires the interpreter lock.
#pragma once

#include <Python.h>

#include <span>
#include <variant>

#include "core/messages/serialized_value.h"
#include "core/types/shared.h"

namespace lorvik::python {

// What a WireBytes lends and keeps alive: a shared block, an owned byte
// string, or a borrowed buffer together with its owner.
using WireStorage = std::variant<SharedBytes, Bytes, ZeroCopyBuffer>;

// A new WireBytes holding the storage; nullptr with an error set.
PyObject* make_wire_bytes(WireStorage storage);

// Whether `bytes`, the memory of `array` (a numpy array or a WireBytes), can
// never change: the array's chain of bases ends at a WireBytes whose storage
// is not borrowed from a Python object, and `bytes` lies inside what it
// lends. Nothing can then write them, as no writable view of a WireBytes
// exists. False for anything else, with no error pending.
bool lies_in_immutable_bytes(PyObject* array, std::span<const uint8_t> bytes);

}  // namespace lorvik::python
