#include "util/heap.hpp"

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#define VELMOR_HUGE_HEAP 1
#endif

namespace velmor::util {

#ifdef VELMOR_HUGE_HEAP

namespace {

// The allocator grows its heap by what a block needs plus this much: a
// huge page is only ever given for a 2 MiB span that the heap's mapping
// holds whole, which the default of 128 KiB at a time seldom leaves.
constexpr int kTopPad = 32 << 20;
// The allocator's own default, restored after.
constexpr int kDefaultTopPad = 128 << 10;

constexpr uintptr_t kPage = 4096;

uintptr_t heap_end() { return reinterpret_cast<uintptr_t>(::sbrk(0)); }

}  // namespace

HugePageHeap::HugePageHeap() {
  (void)::mallopt(M_TOP_PAD, kTopPad);
  end_ = heap_end();
}

HugePageHeap::~HugePageHeap() { (void)::mallopt(M_TOP_PAD, kDefaultTopPad); }

void HugePageHeap::grown() {
  const uintptr_t end = heap_end();
  if (end == end_) return;
  if (end > end_) {
    // Advising the part added joins it to the part advised before.
    const uintptr_t from = (end_ + kPage - 1) & ~(kPage - 1);
    if (end > from) (void)::madvise(reinterpret_cast<void*>(from), end - from, MADV_HUGEPAGE);
  }
  end_ = end;
}

#else

HugePageHeap::HugePageHeap() = default;
HugePageHeap::~HugePageHeap() = default;
void HugePageHeap::grown() {}

#endif

}  // namespace velmor::util
