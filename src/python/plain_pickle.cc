#include "python/plain_pickle.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "core/pickle/opcodes.h"
#include "core/pickle/pickle_emit.h"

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

  nb::object run() {
    for (;;) {
      const uint8_t* op = take(1);
      if (op == nullptr || !step(*op)) {
        PyErr_Clear();
        return {};
      }
      if (*op == STOP) {
        if (stack_.size() != 1 || !marks_.empty()) return {};
        return std::move(stack_.back());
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
    return p != nullptr && push(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n)));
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
        return false;
    }
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  std::vector<nb::object>& stack_;
  std::vector<size_t>& marks_;
  std::vector<nb::object>& memo_;
};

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

}  // namespace lorvik::python
