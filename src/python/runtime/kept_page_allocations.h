// Large interpreter allocations served from the process's kept pages (the
// reserve of freed large mappings behind comm::ByteBuffer::mapped) while a
// thread unpickles a task's arguments: a 100 MB argument's bytes object is
// then written into pages that are already there, instead of a fresh mapping
// that takes a page fault and a zeroed page every 4 KiB, which made that one
// copy cost four times a plain memcpy of it.
#pragma once

namespace lorvik::python {

// Wraps the interpreter's raw allocator (once, at import, with the interpreter
// lock). Left out while tracemalloc traces: stopping it puts back the
// allocator it found, which would hand our blocks to the C library's free.
void install_kept_page_allocator();

// While one is alive on a thread, that thread's raw allocations from 4 MiB
// on take kept pages; freed from any thread, they go back to the reserve.
// Objects reach the raw allocator through the interpreter's small-object
// allocator, which hands it every large request (not so with
// PYTHONMALLOC=malloc, where objects keep the C library's pages).
class KeptPageAllocations {
 public:
  KeptPageAllocations();
  ~KeptPageAllocations();
  KeptPageAllocations(const KeptPageAllocations&) = delete;
  KeptPageAllocations& operator=(const KeptPageAllocations&) = delete;

 private:
  bool outer_;
};

}  // namespace lorvik::python
