#include "python/runtime/kept_page_allocations.h"

#include <Python.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "comm/byte_buffer.h"

namespace lorvik::python {

namespace {

// Below this a block is not worth a mapping of its own (the same line the
// client draws for a run specification's mapped block).
constexpr size_t kRoutedBytes = size_t{4} << 20;

// The blocks handed out, by address: every free of the interpreter's larger
// objects asks whether the block is ours, so the answer is one load. A block
// whose slot is taken goes to the wrapped allocator instead; few are alive at
// once (one per large argument a task holds).
constexpr size_t kSlots = 64;
std::array<std::atomic<uintptr_t>, kSlots> g_blocks{};
std::array<std::atomic<size_t>, kSlots> g_lengths{};

PyMemAllocatorEx g_wrapped{};
thread_local bool t_routed = false;

size_t slot_of(const void* p) {
  const uint64_t page = reinterpret_cast<uintptr_t>(p) >> 12;
  return static_cast<size_t>((page * 0x9E3779B97F4A7C15ULL) >> 58);
}

void* take_kept(size_t size) {
  const size_t len = comm::detail::page_round(size);
  uint8_t* block = nullptr;
  try {
    block = comm::detail::take_mapping(len);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  const size_t slot = slot_of(block);
  uintptr_t empty = 0;
  if (!g_blocks[slot].compare_exchange_strong(empty, reinterpret_cast<uintptr_t>(block), std::memory_order_acq_rel)) {
    comm::detail::give_back_mapping(block, len);
    return nullptr;
  }
  g_lengths[slot].store(len, std::memory_order_relaxed);
  return block;
}

// The mapping's length when `p` is one of our blocks, else 0.
size_t kept_length(const void* p) {
  const size_t slot = slot_of(p);
  if (g_blocks[slot].load(std::memory_order_acquire) != reinterpret_cast<uintptr_t>(p)) return 0;
  return g_lengths[slot].load(std::memory_order_relaxed);
}

void give_back(void* p, size_t len) {
  g_blocks[slot_of(p)].store(0, std::memory_order_release);
  comm::detail::give_back_mapping(static_cast<uint8_t*>(p), len);
}

void* routed_malloc(void*, size_t size) {
  if (t_routed && size >= kRoutedBytes) {
    if (void* p = take_kept(size)) return p;
  }
  return g_wrapped.malloc(g_wrapped.ctx, size);
}

void* routed_calloc(void*, size_t count, size_t size) {
  // A fresh mapping's pages come zeroed for free; kept ones would need it.
  return g_wrapped.calloc(g_wrapped.ctx, count, size);
}

void* routed_realloc(void* ctx, void* p, size_t size) {
  const size_t len = p != nullptr ? kept_length(p) : 0;
  if (len == 0) return g_wrapped.realloc(g_wrapped.ctx, p, size);
  // Shrinking by up to half keeps the block rather than copying it.
  if (size <= len && size > len / 2) return p;
  void* moved = routed_malloc(ctx, size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, p, std::min(size, len));
  give_back(p, len);
  return moved;
}

void routed_free(void*, void* p) {
  if (p != nullptr) {
    if (const size_t len = kept_length(p); len != 0) {
      give_back(p, len);
      return;
    }
  }
  g_wrapped.free(g_wrapped.ctx, p);
}

bool tracemalloc_tracing() {
  PyObject* module = PyImport_ImportModule("_tracemalloc");
  if (module == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyObject* tracing = PyObject_CallMethod(module, "is_tracing", nullptr);
  Py_DECREF(module);
  if (tracing == nullptr) {
    PyErr_Clear();
    return true;  // unknown: the safe side
  }
  const bool on = PyObject_IsTrue(tracing) != 0;
  Py_DECREF(tracing);
  return on;
}

bool g_installed = false;

}  // namespace

void install_kept_page_allocator() {
  if (g_installed || tracemalloc_tracing()) return;
  PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &g_wrapped);
  PyMemAllocatorEx routed{nullptr, &routed_malloc, &routed_calloc, &routed_realloc, &routed_free};
  PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &routed);
  g_installed = true;
}

KeptPageAllocations::KeptPageAllocations() : outer_(t_routed) { t_routed = true; }

KeptPageAllocations::~KeptPageAllocations() { t_routed = outer_; }

}  // namespace lorvik::python
