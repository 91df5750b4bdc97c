// Pickles of small plain values written and read without the pickler: for a
// scalar, making and tearing down pickle's pickler or unpickler object costs
// several times the opcodes themselves, and executors unpickle every task's
// arguments and pickle every small result while they hold the interpreter
// lock. What they write and read is exactly what pickle.dumps and
// pickle.loads would. Requires the interpreter lock.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <span>

#include "core/messages/serialized_value.h"
#include "core/types/shared.h"

namespace lorvik::python {

// Writes into `out` (replacing what it held) the pickle of `obj` when it is
// built only of None, booleans, ints of at most 64 bits, floats, strs, bytes
// and exact tuples of these, and fits the pickler's first frame. False (`out`
// then unspecified, no error pending) for anything else, which the caller
// pickles the ordinary way. `protocol` 4 gives pickle.dumps(obj) (the default
// protocol): these opcodes are the same in both, only the PROTO byte differs.
bool plain_pickle(PyObject* obj, Bytes& out, uint8_t protocol = 5);

// What pickle.loads(data) gives, when `data` (any protocol from 2) holds only
// the opcodes of None, booleans, ints of at most 64 bits, floats, strs, bytes,
// tuples, lists and dicts, memoized with MEMOIZE, up to STOP; an invalid
// object (no error pending) for anything else, malformed pickles included,
// which the caller loads with pickle.loads (whose errors they then get).
nanobind::object plain_unpickle(std::span<const uint8_t> data);

// What pickle.loads(data) gives for `data`, a protocol 4 or 5 pickle lying
// inside `block`, except that a numpy array pickled with its data in band
// (numpy's reduction under protocols below 5: the bytes object closing the
// array's state) of 64 KiB or more comes back read-only over the block: over
// a copy only when the bytes lie unaligned for the array's type. Besides
// plain_unpickle's opcodes it reads what the pickler writes for reductions and
// class instances (STACK_GLOBAL, REDUCE, NEWOBJ, BUILD) and sets. A pickle
// with no such array, or with any other opcode (both found by a scan before
// anything is built), a failed step, or such bytes ending anywhere but in an
// array give an invalid object with no error pending: the caller then loads
// the pickle the ordinary way.
nanobind::object unpickle_sharing(std::span<const uint8_t> data, const SharedBytes& block);

}  // namespace lorvik::python
