#include "python/convert/plain_pickle.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

// Every file that casts to a standard type includes that type's caster: a
// file without it instantiates the failing generic cast under the same name,
// and the linker may keep that one for the whole module.
#include <nanobind/stl/string.h>

#include "core/pickle/opcodes.h"
#include "core/pickle/pickle_emit.h"
#include "python/convert/serialization.h"
#include "python/convert/wire_bytes.h"

namespace nb = nanobind;

namespace lorvik::python {

namespace {

using namespace pickle_ops;

// The newest protocol the unpickler knows.
constexpr uint8_t kHighestProtocol = 5;

// PROTO 5 plus a FRAME opcode and its 8-byte length.
constexpr size_t kHeader = 11;
// The pickler ends a frame at the first opcode boundary past this many
// bytes; a pickle that stays below it is one frame.
constexpr size_t kFrameTarget = 64 * 1024;
// The pickler refers back to a memoized object by a 1-byte index below this
// (BINGET) and a 4-byte one from it on; more memo entries are left to it.
constexpr size_t kMaxMemo = 256;
// Tuples nested deeper than this are left to the pickler.
constexpr int kMaxDepth = 16;

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {
    out_.clear();
    out_.resize(kHeader);
  }

  bool value(PyObject* obj, int depth) {
    // The pickler's order: atoms, which it never memoizes, then the memo.
    if (obj == Py_None) return put(NONE);
    if (obj == Py_True) return put(NEWTRUE);
    if (obj == Py_False) return put(NEWFALSE);
    if (PyLong_CheckExact(obj)) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
      if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
      }
      pickle_emit::emit_int(out_, v);
      return true;
    }
    if (PyFloat_CheckExact(obj)) {
      pickle_emit::emit_float(out_, PyFloat_AS_DOUBLE(obj));
      return true;
    }
    for (size_t i = 0; i < memo_size_; ++i) {
      if (memo_[i] == obj) return put(BINGET) && put(static_cast<uint8_t>(i));
    }
    if (PyUnicode_CheckExact(obj)) {
      Py_ssize_t n = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &n);
      if (utf8 == nullptr) {
        // Lone surrogates: the pickler's own error handler writes them.
        PyErr_Clear();
        return false;
      }
      pickle_emit::emit_str(out_, std::string_view(utf8, static_cast<size_t>(n)));
      return memoize(obj);
    }
    if (PyBytes_CheckExact(obj)) {
      const auto n = static_cast<size_t>(PyBytes_GET_SIZE(obj));
      if (n < 256) {
        put(SHORT_BINBYTES);
        put(static_cast<uint8_t>(n));
      } else {
        if (n > UINT32_MAX) return false;
        put(BINBYTES);
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(n >> (8 * i)));
      }
      const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
      out_.insert(out_.end(), p, p + n);
      return memoize(obj);
    }
    if (PyTuple_CheckExact(obj)) {
      const Py_ssize_t n = PyTuple_GET_SIZE(obj);
      if (n == 0) return put(EMPTY_TUPLE);
      if (depth >= kMaxDepth) return false;
      if (n > 3) put(MARK);
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (!value(PyTuple_GET_ITEM(obj, i), depth + 1)) return false;
        if (out_.size() >= kHeader + kFrameTarget) return false;
      }
      put(n == 1 ? TUPLE1 : n == 2 ? TUPLE2 : n == 3 ? TUPLE3 : TUPLE);
      return memoize(obj);
    }
    return false;
  }

  // Completes the pickle: the payload framed when it is at least the
  // pickler's smallest frame, as the pickler frames it (from protocol 4).
  bool finish(uint8_t protocol) {
    put(STOP);
    const size_t payload = out_.size() - kHeader;
    if (payload >= kFrameTarget) return false;
    if (payload < 4) {
      out_.erase(out_.begin() + 2, out_.begin() + kHeader);
    } else {
      out_[2] = FRAME;
      const auto length = static_cast<uint64_t>(payload);
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out_.data() + 3, &length, 8);
      } else {
        for (size_t i = 0; i < 8; ++i) out_[3 + i] = static_cast<uint8_t>(length >> (8 * i));
      }
    }
    out_[0] = PROTO;
    out_[1] = protocol;
    return true;
  }

 private:
  bool put(uint8_t b) {
    out_.push_back(b);
    return true;
  }
  bool memoize(PyObject* obj) {
    if (memo_size_ >= kMaxMemo) return false;
    memo_[memo_size_++] = obj;
    return put(MEMOIZE);
  }

  Bytes& out_;
  // In place: most pickles written here memoize one tuple, which an
  // allocation per pickle would cost more than the opcodes.
  std::array<PyObject*, kMaxMemo> memo_;
  size_t memo_size_ = 0;
};

// Where an array's data lies in a pickle: offset from its start, length.
struct ArrayData {
  size_t offset = 0;
  size_t len = 0;
};

// The reader's stacks, kept per thread between calls (emptied after each)
// so that reading a small pickle allocates nothing but its objects.
struct ReaderScratch {
  std::vector<nb::object> stack;
  std::vector<size_t> marks;
  std::vector<nb::object> memo;
  bool busy = false;  // a read on this thread is under way (one re-entered from a finalizer)
};
thread_local ReaderScratch reader_scratch;

// A stack machine over the opcodes plain_unpickle reads; any other opcode,
// a short read or a failed step makes it give up, leaving no error pending.
class Reader {
 public:
  Reader(std::span<const uint8_t> in, ReaderScratch& scratch)
      : in_(in), stack_(scratch.stack), marks_(scratch.marks), memo_(scratch.memo) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    stack_.clear();
    marks_.clear();
    memo_.clear();
  }

  // The bytes that numpy arrays may keep lying in the block (unpickle_sharing).
  struct Sharing {
    const SharedBytes& block;
    std::span<const ArrayData> payloads;
    // One token per payload read: it stands on the stack where the payload's
    // bytes object would, until the array it belongs to takes it.
    std::vector<std::pair<nb::object, std::span<const uint8_t>>> tokens;
  };
  void share(Sharing& sharing) { sharing_ = &sharing; }

  nb::object run() {
    for (;;) {
      const uint8_t* op = take(1);
      if (op == nullptr || !step(*op)) {
        PyErr_Clear();
        return {};
      }
      if (*op == STOP) {
        if (stack_.size() != 1 || !marks_.empty()) return {};
        nb::object out = std::move(stack_.back());
        if (sharing_ != nullptr && !tokens_all_taken()) return {};
        return out;
      }
    }
  }

 private:
  const uint8_t* take(size_t n) {
    if (in_.size() - pos_ < n) return nullptr;
    const uint8_t* p = in_.data() + pos_;
    pos_ += n;
    return p;
  }
  template <class T>
  bool take_le(T& out, size_t n = sizeof(T)) {
    const uint8_t* p = take(n);
    if (p == nullptr) return false;
    uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, p, n);
    } else {
      for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    }
    out = static_cast<T>(v);
    return true;
  }
  bool push(PyObject* obj) {  // steals `obj`
    if (obj == nullptr) return false;
    stack_.push_back(nb::steal(obj));
    return true;
  }
  bool push_str(size_t n) {
    const uint8_t* p = take(n);
    return p != nullptr &&
           push(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n), "surrogatepass"));
  }
  bool push_bytes(size_t n) {
    const uint8_t* p = take(n);
    if (p == nullptr) return false;
    if (sharing_ != nullptr && push_token(p, n)) return true;
    return push(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n)));
  }
  // The items from `from` to the top, as a new tuple, popped.
  bool push_tuple(size_t from) {
    const size_t n = stack_.size() - from;
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(n));
    if (t == nullptr) return false;
    for (size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), stack_[from + i].release().ptr());
    stack_.resize(from);
    return push(t);
  }
  bool tuple_of_top(size_t n) { return stack_.size() >= fence() + n && push_tuple(stack_.size() - n); }
  size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
  bool pop_mark(size_t& mark) {
    if (marks_.empty()) return false;
    mark = marks_.back();
    marks_.pop_back();
    return true;
  }
  // Appends the items from `from` to the top to the list below them, which
  // must be above the innermost mark (the unpickler's rule).
  bool append_from(size_t from) {
    if (from <= fence() || from > stack_.size() || !PyList_CheckExact(stack_[from - 1].ptr())) return false;
    for (size_t i = from; i < stack_.size(); ++i) {
      if (PyList_Append(stack_[from - 1].ptr(), stack_[i].ptr()) < 0) return false;
    }
    stack_.resize(from);
    return true;
  }
  // Sets the key-value pairs from `from` to the top in the dict below them
  // (above the innermost mark).
  bool set_items_from(size_t from) {
    if (from <= fence() || from > stack_.size() || (stack_.size() - from) % 2 != 0 ||
        !PyDict_CheckExact(stack_[from - 1].ptr())) {
      return false;
    }
    for (size_t i = from; i < stack_.size(); i += 2) {
      if (PyDict_SetItem(stack_[from - 1].ptr(), stack_[i].ptr(), stack_[i + 1].ptr()) < 0) return false;
    }
    stack_.resize(from);
    return true;
  }
  bool get(uint32_t index) {
    if (index >= memo_.size()) return false;
    stack_.push_back(memo_[index]);
    return true;
  }

  bool step(uint8_t op) {
    switch (op) {
      case PROTO: {
        const uint8_t* v = take(1);
        return v != nullptr && *v <= kHighestProtocol;
      }
      case FRAME: {
        // The unpickler checks only that the frame's bytes are there.
        uint64_t n = 0;
        return take_le(n) && n <= in_.size() - pos_;
      }
      case STOP:
        return true;
      case NONE:
        return push(Py_NewRef(Py_None));
      case NEWTRUE:
        return push(Py_NewRef(Py_True));
      case NEWFALSE:
        return push(Py_NewRef(Py_False));
      case BININT1: {
        uint8_t v = 0;
        return take_le(v) && push(PyLong_FromLong(v));
      }
      case BININT2: {
        uint16_t v = 0;
        return take_le(v) && push(PyLong_FromLong(v));
      }
      case BININT: {
        uint32_t v = 0;
        return take_le(v) && push(PyLong_FromLong(static_cast<int32_t>(v)));
      }
      case LONG1: {
        uint8_t n = 0;
        uint64_t v = 0;
        if (!take_le(n) || n > 8 || !take_le(v, n)) return false;
        // Sign-extended from the top byte read; no bytes is zero.
        if (n > 0 && n < 8 && (v >> (8 * n - 1)) != 0) v |= ~uint64_t{0} << (8 * n);
        return push(PyLong_FromLongLong(static_cast<long long>(v)));
      }
      case BINFLOAT: {
        const uint8_t* p = take(8);
        if (p == nullptr) return false;
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
        return push(PyFloat_FromDouble(std::bit_cast<double>(bits)));
      }
      case SHORT_BINUNICODE: {
        uint8_t n = 0;
        return take_le(n) && push_str(n);
      }
      case BINUNICODE: {
        uint32_t n = 0;
        return take_le(n) && push_str(n);
      }
      case SHORT_BINBYTES: {
        uint8_t n = 0;
        return take_le(n) && push_bytes(n);
      }
      case BINBYTES: {
        uint32_t n = 0;
        return take_le(n) && push_bytes(n);
      }
      case MEMOIZE:
        if (stack_.size() <= fence()) return false;
        memo_.push_back(stack_.back());
        return true;
      case BINGET: {
        uint8_t i = 0;
        return take_le(i) && get(i);
      }
      case LONG_BINGET: {
        uint32_t i = 0;
        return take_le(i) && get(i);
      }
      case MARK:
        marks_.push_back(stack_.size());
        return true;
      case EMPTY_TUPLE:
        return push(PyTuple_New(0));
      case TUPLE1:
        return tuple_of_top(1);
      case TUPLE2:
        return tuple_of_top(2);
      case TUPLE3:
        return tuple_of_top(3);
      case TUPLE: {
        size_t mark = 0;
        return pop_mark(mark) && push_tuple(mark);
      }
      case EMPTY_LIST:
        return push(PyList_New(0));
      case APPEND:
        return stack_.size() >= fence() + 2 && append_from(stack_.size() - 1);
      case APPENDS: {
        size_t mark = 0;
        return pop_mark(mark) && append_from(mark);
      }
      case EMPTY_DICT:
        return push(PyDict_New());
      case SETITEM:
        return stack_.size() >= fence() + 3 && set_items_from(stack_.size() - 2);
      case SETITEMS: {
        size_t mark = 0;
        return pop_mark(mark) && set_items_from(mark);
      }
      default:
        return sharing_ != nullptr && step_reduction(op);
    }
  }

  // The opcodes read only for unpickle_sharing: they import and call.
  bool step_reduction(uint8_t op) {
    switch (op) {
      case BINBYTES8: {
        uint64_t n = 0;
        return take_le(n) && push_bytes(static_cast<size_t>(n));
      }
      case BINUNICODE8: {
        uint64_t n = 0;
        return take_le(n) && push_str(static_cast<size_t>(n));
      }
      case STACK_GLOBAL:
        return stack_global();
      case REDUCE: {
        if (stack_.size() < fence() + 2 || !PyTuple_Check(stack_.back().ptr())) return false;
        nb::object args = pop(), fn = pop();
        return push(PyObject_Call(fn.ptr(), args.ptr(), nullptr));
      }
      case NEWOBJ: {
        if (stack_.size() < fence() + 2 || !PyTuple_Check(stack_.back().ptr())) return false;
        nb::object args = pop(), cls = pop();
        if (!PyType_Check(cls.ptr())) return false;
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        return type->tp_new != nullptr && push(type->tp_new(type, args.ptr(), nullptr));
      }
      case BUILD:
        return build();
      case EMPTY_SET:
        return push(PySet_New(nullptr));
      case ADDITEMS: {
        size_t mark = 0;
        if (!pop_mark(mark) || mark <= fence() || !PySet_Check(stack_[mark - 1].ptr())) return false;
        for (size_t i = mark; i < stack_.size(); ++i) {
          if (PySet_Add(stack_[mark - 1].ptr(), stack_[i].ptr()) < 0) return false;
        }
        stack_.resize(mark);
        return true;
      }
      case FROZENSET: {
        size_t mark = 0;
        if (!pop_mark(mark) || !push_tuple(mark)) return false;
        nb::object items = pop();
        return push(PyFrozenSet_New(items.ptr()));
      }
      default:
        return false;
    }
  }

  nb::object pop() {
    nb::object top = std::move(stack_.back());
    stack_.pop_back();
    return top;
  }

  // The pickler's find_class under protocol 4: the module imported, then the
  // dotted name looked up in it.
  bool stack_global() {
    if (stack_.size() < fence() + 2) return false;
    nb::object name = pop(), module = pop();
    if (!PyUnicode_CheckExact(name.ptr()) || !PyUnicode_CheckExact(module.ptr())) return false;
    if (PySys_Audit("pickle.find_class", "OO", module.ptr(), name.ptr()) < 0) return false;
    Py_ssize_t len = 0;
    const char* module_text = PyUnicode_AsUTF8AndSize(module.ptr(), &len);
    if (module_text == nullptr) return false;
    serialization::import_module_in_order(std::string_view(module_text, static_cast<size_t>(len)));
    nb::object found = nb::steal(PyImport_Import(module.ptr()));
    const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &len);
    if (!found.is_valid() || text == nullptr) return false;
    std::string_view rest(text, static_cast<size_t>(len));
    while (found.is_valid()) {
      const std::string_view part = rest.substr(0, rest.find('.'));
      if (part == "<locals>") return false;
      found = nb::steal(PyObject_GetAttrString(found.ptr(), std::string(part).c_str()));
      if (part.size() == rest.size()) break;
      rest.remove_prefix(part.size() + 1);
    }
    return push(found.release().ptr());
  }

  // BUILD as the unpickler does it: __setstate__ when the object has one,
  // else the state's items into its __dict__ and a slot state's as attributes.
  bool build() {
    if (stack_.size() < fence() + 2) return false;
    nb::object state = pop();
    if (const std::optional<bool> shared = build_with_token(state.ptr()); shared) return *shared;
    return build_from(state.ptr());
  }

  bool build_from(PyObject* state_obj) {
    PyObject* inst = stack_.back().ptr();
    nb::object state = nb::borrow(state_obj);
    nb::object setstate = nb::steal(PyObject_GetAttrString(inst, "__setstate__"));
    if (setstate.is_valid()) return nb::steal(PyObject_CallOneArg(setstate.ptr(), state.ptr())).is_valid();
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    PyObject* slots = nullptr;
    PyObject* dict_state = state.ptr();
    if (PyTuple_Check(dict_state) && PyTuple_GET_SIZE(dict_state) == 2) {
      slots = PyTuple_GET_ITEM(dict_state, 1);
      dict_state = PyTuple_GET_ITEM(dict_state, 0);
    }
    if (dict_state != Py_None) {
      if (!PyDict_Check(dict_state)) return false;
      nb::object dict = nb::steal(PyObject_GetAttrString(inst, "__dict__"));
      if (!dict.is_valid() || PyDict_Update(dict.ptr(), dict_state) < 0) return false;
    }
    if (slots != nullptr && slots != Py_None) {
      if (!PyDict_Check(slots)) return false;
      PyObject *k, *v;
      Py_ssize_t pos = 0;
      while (PyDict_Next(slots, &pos, &k, &v)) {
        if (PyObject_SetAttr(inst, k, v) < 0) return false;
      }
    }
    return true;
  }

  // A token in place of a payload's bytes object, when the payload is one
  // the block may lend.
  bool push_token(const uint8_t* p, size_t n) {
    const size_t offset = static_cast<size_t>(p - in_.data());
    for (const ArrayData& payload : sharing_->payloads) {
      if (payload.offset != offset || payload.len != n) continue;
      nb::object token = nb::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
      if (!token.is_valid()) return false;
      sharing_->tokens.emplace_back(token, std::span<const uint8_t>(p, n));
      stack_.push_back(std::move(token));
      return true;
    }
    return false;
  }

  // An object state whose last item is a token: numpy's array state
  // (version, shape, dtype, Fortran order, data) for an array this reader
  // lays over the payload, else the state with a bytes copy in the token's
  // place, built as pickle.loads would. nullopt when the state holds no token.
  std::optional<bool> build_with_token(PyObject* state) {
    if (!PyTuple_CheckExact(state) || PyTuple_GET_SIZE(state) < 1) return std::nullopt;
    const Py_ssize_t last = PyTuple_GET_SIZE(state) - 1;
    auto token = std::find_if(sharing_->tokens.begin(), sharing_->tokens.end(),
                              [&](const auto& t) { return t.first.ptr() == PyTuple_GET_ITEM(state, last); });
    if (token == sharing_->tokens.end()) return std::nullopt;
    if (nb::object array = array_over_payload(state, token->second); array.is_valid()) {
      PyObject* inst = stack_.back().ptr();
      for (nb::object& m : memo_) {
        if (m.ptr() == inst) m = array;
      }
      stack_.back() = std::move(array);
      return true;
    }
    if (PyErr_Occurred()) return false;
    nb::object copied = nb::steal(PyTuple_GetSlice(state, 0, last));
    nb::object data = nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(token->second.data()),
                                                          static_cast<Py_ssize_t>(token->second.size())));
    if (!copied.is_valid() || !data.is_valid()) return false;
    nb::object rebuilt = nb::steal(PySequence_Concat(copied.ptr(), nb::make_tuple(data).ptr()));
    return rebuilt.is_valid() && build_from(rebuilt.ptr());
  }

  // The array numpy's __setstate__ would make of `state` on the stack's top
  // object, read-only over `bytes`; an invalid object with no error pending
  // for anything but an exact ndarray of plain numbers in native order and C
  // order whose bytes match its shape (numpy's own __setstate__ then takes a
  // copy, and reports what it must).
  nb::object array_over_payload(PyObject* state, std::span<const uint8_t> bytes) {
    PyObject* inst = stack_.back().ptr();
    nb::object numpy = nb::steal(PyImport_GetModule(nb::str("numpy").ptr()));
    if (!numpy.is_valid() || PyTuple_GET_SIZE(state) != 5) return {};
    nb::object dtype = nb::borrow(PyTuple_GET_ITEM(state, 2));
    nb::object shape = nb::borrow(PyTuple_GET_ITEM(state, 1));
    // Any version but numpy's current one is left to numpy, which refuses
    // most of them.
    PyObject* version = PyTuple_GET_ITEM(state, 0);
    int version_overflow = 0;
    if (Py_TYPE(inst) != reinterpret_cast<PyTypeObject*>(numpy.attr("ndarray").ptr()) ||
        !PyLong_CheckExact(version) || PyLong_AsLongAndOverflow(version, &version_overflow) != 1 ||
        PyTuple_GET_ITEM(state, 3) != Py_False || !PyTuple_Check(shape.ptr()) ||
        !nb::isinstance(dtype, numpy.attr("dtype"))) {
      return {};
    }
    // numpy's __setstate__ turns other byte orders into the native one, and
    // the client lays out only arrays of these kinds. A plain number type has
    // no flags; any (objects, a list pickle) changes what numpy's
    // __setstate__ expects of the data.
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    const std::string order = nb::cast<std::string>(dtype.attr("byteorder"));
    if (kind.size() != 1 || std::string_view("biufc").find(kind[0]) == std::string_view::npos ||
        (order != "=" && order != "|") || nb::cast<long>(dtype.attr("flags")) != 0 ||
        !dtype.attr("fields").is_none() || !dtype.attr("subdtype").is_none()) {
      return {};
    }
    const auto alignment = nb::cast<size_t>(dtype.attr("alignment"));
    const auto itemsize = nb::cast<size_t>(dtype.attr("itemsize"));
    size_t count = 1;
    for (nb::handle extent : nb::borrow<nb::tuple>(shape)) {
      if (__builtin_mul_overflow(count, nb::cast<size_t>(extent), &count)) return {};
    }
    size_t total = 0;
    if (itemsize == 0 || __builtin_mul_overflow(count, itemsize, &total) || total != bytes.size()) return {};
    // Unaligned bytes (the block's first array lies aligned when this
    // process's client laid it out; others, and blocks read off a socket,
    // where they fall) are copied once, as numpy's __setstate__ would, into
    // an allocation aligned for every type (a large one into kept pages,
    // which start on a page); the array is read-only either way.
    const bool aligned = reinterpret_cast<uintptr_t>(bytes.data()) % std::max<size_t>(alignment, 1) == 0;
    nb::object base = nb::steal(make_wire_bytes(
        aligned ? WireStorage(SharedBytes::lend(bytes.data(), bytes.size(),
                                                std::make_shared<const SharedBytes>(sharing_->block)))
        : bytes.size() >= serialization::kKeptCopyBytes ? WireStorage(serialization::kept_copy(bytes))
                                                         : WireStorage(Bytes(bytes.begin(), bytes.end()))));
    if (!base.is_valid()) throw nb::python_error();
    return numpy.attr("frombuffer")(base, dtype).attr("reshape")(shape);
  }

  // After STOP: every token was taken by its array. One referred to anywhere
  // else would stand where the pickle has a bytes object.
  bool tokens_all_taken() {
    stack_.clear();
    memo_.clear();
    return std::all_of(sharing_->tokens.begin(), sharing_->tokens.end(),
                       [](const auto& t) { return Py_REFCNT(t.first.ptr()) == 1; });
  }

  Sharing* sharing_ = nullptr;
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  std::vector<nb::object>& stack_;
  std::vector<size_t>& marks_;
  std::vector<nb::object>& memo_;
};

// The in-band data of the numpy arrays in `data` that unpickle_sharing lends:
// bytes of at least this many closing a tuple that BUILD takes at once as an
// object's state.
constexpr size_t kLentArrayBytes = 64 * 1024;

// Whether `data` is a pickle of protocol 4 or 5 using only the opcodes the
// sharing reader knows, each with its argument there, and where the arrays'
// data it may lend lie: checked before the reader imports or calls anything.
bool scan_sharing(std::span<const uint8_t> data, std::vector<ArrayData>& arrays) {
  auto le = [&](size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(data[at + i]) << (8 * i);
    return v;
  };
  // Whether the opcodes from `at` are TUPLE then BUILD, each perhaps after
  // MEMOIZE or a new FRAME (the pickler starts one after a payload it wrote
  // outside its frame).
  auto closes_state = [&](size_t at) {
    for (const uint8_t want : {TUPLE, BUILD}) {
      while (at < data.size() && (data[at] == MEMOIZE || data[at] == FRAME)) at += data[at] == FRAME ? size_t{9} : size_t{1};
      if (at >= data.size() || data[at] != want) return false;
      ++at;
    }
    return true;
  };
  if (data.size() < 2 || data[0] != PROTO || data[1] < 4 || data[1] > kHighestProtocol) return false;
  size_t pos = 2;
  while (pos < data.size()) {
    const uint8_t op = data[pos++];
    size_t fixed = 0;    // argument bytes
    size_t counted = 0;  // bytes of a length that a counted argument follows
    switch (op) {
      case STOP:
        return pos == data.size();
      case NONE: case NEWTRUE: case NEWFALSE: case MEMOIZE: case MARK: case EMPTY_TUPLE: case TUPLE1:
      case TUPLE2: case TUPLE3: case TUPLE: case EMPTY_LIST: case APPEND: case APPENDS: case EMPTY_DICT:
      case SETITEM: case SETITEMS: case STACK_GLOBAL: case REDUCE: case NEWOBJ: case BUILD: case EMPTY_SET:
      case ADDITEMS: case FROZENSET:
        break;
      case BININT1: case BINGET: fixed = 1; break;
      case BININT2: fixed = 2; break;
      case BININT: case LONG_BINGET: fixed = 4; break;
      case BINFLOAT: case FRAME: fixed = 8; break;
      case LONG1: case SHORT_BINUNICODE: case SHORT_BINBYTES: counted = 1; break;
      case BINUNICODE: case BINBYTES: counted = 4; break;
      case BINUNICODE8: case BINBYTES8: counted = 8; break;
      default:
        return false;
    }
    if (counted != 0) {
      if (data.size() - pos < counted) return false;
      const uint64_t n = le(pos, counted);
      if (data.size() - pos - counted < n) return false;
      pos += counted;
      if ((op == BINBYTES || op == BINBYTES8) && n >= kLentArrayBytes && closes_state(pos + n)) {
        arrays.push_back(ArrayData{pos, static_cast<size_t>(n)});
      }
      fixed = static_cast<size_t>(n);
    }
    if (data.size() - pos < fixed) return false;
    pos += fixed;
  }
  return false;
}

}  // namespace

bool plain_pickle(PyObject* obj, Bytes& out, uint8_t protocol) {
  Writer w(out);
  return w.value(obj, 0) && w.finish(protocol);
}

nb::object plain_unpickle(std::span<const uint8_t> data) {
  ReaderScratch& shared = reader_scratch;
  if (shared.busy) {
    ReaderScratch own;
    return Reader(data, own).run();
  }
  shared.busy = true;
  nb::object out = Reader(data, shared).run();
  shared.busy = false;
  return out;
}

nb::object unpickle_sharing(std::span<const uint8_t> data, const SharedBytes& block) {
  std::vector<ArrayData> arrays;
  if (!scan_sharing(data, arrays) || arrays.empty()) return {};
  ReaderScratch own;
  Reader::Sharing sharing{block, arrays, {}};
  Reader reader(data, own);
  reader.share(sharing);
  try {
    return reader.run();
  } catch (const nb::python_error&) {
    // Whatever failed, pickle.loads meets it again and reports it.
  } catch (const nb::cast_error&) {
  }
  PyErr_Clear();
  return {};
}

}  // namespace lorvik::python
