#include "platform/model/tensor_allocator.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace platform {

void TensorAllocator::release_spare() {
  std::lock_guard<std::mutex> hold(lock_);
  if (spare_.start != nullptr) unmap(spare_);
  spare_ = {};
}

size_t TensorAllocator::spare_bytes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return spare_.capacity;
}

void* TensorAllocator::allocate(size_t size) {
  if (size < kLarge) {
    void* p = nullptr;
    return ::posix_memalign(&p, 64, std::max<size_t>(size, 1)) == 0 ? p : nullptr;
  }
  std::lock_guard<std::mutex> hold(lock_);
  largest_ = std::max(largest_, size);
  Mapping m;
  if (share_ && spare_.start != nullptr && spare_.capacity >= size) {
    m = spare_;
    spare_ = {};
  } else {
    // A spare too small for this block would only sit beside it.
    if (spare_.start != nullptr) unmap(spare_);
    spare_ = {};
    const size_t want = share_ ? largest_ : size;
    const size_t capacity = (want + kHugePage - 1) / kHugePage * kHugePage;
    const size_t length = capacity + kHugePage;
    void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    auto start =
        (reinterpret_cast<uintptr_t>(memory) + kHugePage - 1) / kHugePage * kHugePage;
    ::madvise(reinterpret_cast<void*>(start), capacity, MADV_HUGEPAGE);
    m = {reinterpret_cast<void*>(start), memory, length, capacity};
  }
  mapped_[m.start] = m;
  return m.start;
}

void TensorAllocator::release(void* p) {
  if (p == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = mapped_.find(p);
    if (it != mapped_.end()) {
      Mapping m = it->second;
      mapped_.erase(it);
      if (share_ && spare_.capacity < m.capacity) std::swap(spare_, m);
      if (m.start != nullptr) unmap(m);
      return;
    }
  }
  std::free(p);
}

void TensorAllocator::unmap(const Mapping& m) { ::munmap(m.memory, m.length); }

}  // namespace platform
