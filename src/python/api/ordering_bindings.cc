// `vovo_order`: static ordering for Python callers that have already turned
// their graph into integer ids in flat buffers. Arguments are copied into
// native arrays while the interpreter lock is held; the ordering itself runs
// with the lock released and touches no Python object.
#include <nanobind/nanobind.h>

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ordering/order.h"
#include "python/convert/args.h"
#include "python/api/bindings.h"
#include "python/convert/errors.h"

namespace nb = nanobind;

namespace lorvik::python {

namespace {

// Strings copied into one block, so millions of keys cost one allocation
// plus a view each.
struct StringTable {
  std::string bytes;
  // Offsets are collected first because bytes may reallocate as it grows, which would leave views
  // taken along the way dangling.
  std::vector<size_t> ends;
  // These point into bytes, so they hold only while bytes is unchanged and the table stays where
  // it is: moving a short string moves its characters too.
  std::vector<std::string_view> views;

  void read(PyObject* seq, const char* arg) {
    for_each_item(seq, arg, [&](PyObject* item) {
      bytes.append(str_item(item, arg));
      ends.push_back(bytes.size());
    });
    // bytes has reached its final size here. Keys "ab" and "c" give bytes "abc" and ends 2 and 3,
    // hence views at offset 0 with length 2 and offset 2 with length 1.
    views.reserve(ends.size());
    size_t start = 0;
    for (size_t end : ends) {
      views.emplace_back(bytes.data() + start, end - start);
      start = end;
    }
    ends = {};
  }
};

// One byte per flag instead of vector<bool>, whose packed bits could not be passed on as a
// contiguous array.
std::vector<uint8_t> read_flags(PyObject* seq, const char* arg) {
  std::vector<uint8_t> out;
  for_each_item(seq, arg, [&](PyObject* item) { out.push_back(bool_item(item, arg) ? 1 : 0); });
  return out;
}

// Whether a buffer format names one unsigned 32-bit integer in this machine's
// byte order, by the struct module's rules (no format means "B").
bool is_u32_format(const char* format) {
  std::string_view f = format != nullptr ? format : "B";
  // Without a prefix the struct module assumes '@', native order and native sizes.
  char order = '@';
  if (f.size() >= 2) {
    order = f[0];
    f.remove_prefix(1);
    const char native_standard = std::endian::native == std::endian::little ? '<' : '>';
    // On a little-endian machine "<I" goes on to the code check and ">I" is refused, since its
    // bytes would need swapping.
    if (order != '@' && order != '=' && order != native_standard) return false;
  }
  if (f.size() != 1) return false;
  const char code = f[0];
  if (order == '@') {
    // Native sizes vary by platform: unsigned long has 4 bytes on 64-bit Windows but 8 on 64-bit
    // Linux, where "L" is therefore refused.
    return (code == 'I' && sizeof(unsigned int) == 4) || (code == 'L' && sizeof(unsigned long) == 4);
  }
  return code == 'I' || code == 'L';  // standard sizes: both four bytes
}

class BufferView {
 public:
  BufferView(PyObject* obj) {  // NOLINT: local helper
    // PyBUF_FULL_RO asks for format, shape and strides and accepts read-only memory. If the
    // request fails, the constructor throws, so the destructor does not run and nothing is
    // released.
    if (PyObject_GetBuffer(obj, &view_, PyBUF_FULL_RO) != 0) throw nb::python_error();
  }
  ~BufferView() { PyBuffer_Release(&view_); }
  // A copy would release the same buffer twice.
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  Py_buffer* get() { return &view_; }

 private:
  Py_buffer view_{};
};

std::vector<uint32_t> u32_buffer(PyObject* obj) {
  Py_ssize_t len = PyObject_Length(obj);
  if (len < 0) throw nb::python_error();
  // Returned before the buffer is requested, so an empty object passes whatever its element type,
  // even an empty list.
  if (len == 0) return {};
  BufferView buffer(obj);
  Py_buffer* view = buffer.get();
  if (view->shape == nullptr) raise(PyError::Buffer, "shape is null");
  if (view->strides == nullptr) raise(PyError::Buffer, "strides is null");
  if (view->itemsize != 4 || !is_u32_format(view->format)) {
    raise(PyError::Buffer, "buffer contents are not compatible with u32");
  }
  if (reinterpret_cast<uintptr_t>(view->buf) % alignof(uint32_t) != 0) {
    raise(PyError::Buffer, "buffer contents are insufficiently aligned for u32");
  }
  // len counts bytes, not elements: 12 bytes with an itemsize of 4 make 3 integers.
  std::vector<uint32_t> out(static_cast<size_t>(view->len / view->itemsize));
  // Copies by the view's strides, so a sliced memoryview with gaps between its elements also
  // arrives packed.
  if (PyBuffer_ToContiguous(out.data(), view, static_cast<Py_ssize_t>(out.size() * sizeof(uint32_t)), 'C') != 0) {
    throw nb::python_error();
  }
  return out;
}

nb::object vovo_order(nb::handle keys, nb::handle dep_ends, nb::handle dep_targets, nb::handle is_task,
                      nb::handle external_keys) {
  StringTable key_table, external_table;
  key_table.read(keys.ptr(), "keys");
  std::vector<uint8_t> flags = read_flags(is_task.ptr(), "is_task");
  external_table.read(external_keys.ptr(), "external_keys");
  std::vector<uint32_t> ends = u32_buffer(dep_ends.ptr());
  std::vector<uint32_t> targets = u32_buffer(dep_targets.ptr());

  // A placeholder value, so that the result can be declared outside the scope that releases the
  // lock.
  ordering::OrderResult result = std::vector<uint64_t>{};
  {
    nb::gil_scoped_release unlocked;
    result = ordering::order_indexed(std::span<const std::string_view>(key_table.views), ends, targets, flags,
                                     std::span<const std::string_view>(external_table.views));
  }
  // Must follow the scope above: turning an error into a Python exception needs the interpreter
  // lock.
  const std::vector<uint64_t> priorities = value_or_raise(std::move(result));
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(priorities.size())));
  if (!list.is_valid()) throw nb::python_error();
  for (size_t i = 0; i < priorities.size(); ++i) {
    PyObject* value = PyLong_FromUnsignedLongLong(priorities[i]);
    if (value == nullptr) throw nb::python_error();
    // Takes over the reference to value, so no decref follows. It does not release a slot's old
    // content, which is fine only because the list is new; if a later integer fails, the list is
    // freed with its remaining slots null.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), value);
  }
  return list;
}

constexpr const char* kVovoOrderDoc =
    "Computes static task priorities for a Vovo graph: a port of Vovo's `vovo.order`.\n"
    "Lower priority runs first.\n"
    "\n"
    "The slice of `dep_targets` from `dep_ends[i-1]` to `dep_ends[i]` holds task i's\n"
    "dependency ids. Ids below len(keys) are tasks; larger ids index `external_keys`,\n"
    "which are persisted futures: treated as available data and left out of the output.\n"
    "Resolving ids on the dictionary side, instead of shipping strings, keeps the call\n"
    "cheap on graphs with millions of tasks.\n"
    "\n"
    "A cycle raises RuntimeError, as in Vovo.";

}  // namespace

void register_ordering(nb::module_& m) {
  // No argument has a default: a graph without persisted futures still passes an empty
  // external_keys.
  m.def("vovo_order", &vovo_order, nb::arg("keys"), nb::arg("dep_ends"), nb::arg("dep_targets"),
        nb::arg("is_task"), nb::arg("external_keys"),
        nb::sig("def vovo_order(keys, dep_ends, dep_targets, is_task, external_keys)"), kVovoOrderDoc);
}

}  // namespace lorvik::python
