#pragma once

#include <cstdint>

// Huge pages for the many small blocks a large in-memory result is made of.
namespace velmor::util {

// While alive, what the C library's allocator adds to its main heap for
// small blocks (the strings of hundreds of thousands of records) is advised
// for huge pages, which the kernel otherwise gives only to memory that asks:
// on a virtual machine a first touch of a 4 KiB page costs more than filling
// it. Call grown() after allocating; it costs one comparison when the heap
// did not grow. Where the allocator's heap cannot be followed (not Linux
// with the GNU C library), it does nothing.
class HugePageHeap {
 public:
  HugePageHeap();
  ~HugePageHeap();
  HugePageHeap(const HugePageHeap&) = delete;
  HugePageHeap& operator=(const HugePageHeap&) = delete;

  void grown();

 private:
  uintptr_t end_ = 0;  // the heap's end when last seen: advised below it
};

}  // namespace velmor::util
