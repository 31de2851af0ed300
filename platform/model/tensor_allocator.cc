#include "platform/model/tensor_allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace platform {

void TensorAllocator::release_spare(bool remember) {
  std::lock_guard<std::mutex> hold(lock_);
  given_.clear();
  for (const Mapping& m : spare_) {
    unmap(m);
    if (remember) given_.push_back({nullptr, nullptr, 0, m.capacity, m.touched});
  }
  spare_.clear();
}

void TensorAllocator::restore() {
  std::lock_guard<std::mutex> hold(lock_);
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (const Mapping& g : given_) {
    Mapping m = map(g.capacity);
    if (m.start == nullptr) break;
    m.touched = g.touched;
    // Written to, not read: a read would map the shared zero page.
    auto* bytes = static_cast<volatile unsigned char*>(m.start);
    for (size_t i = 0; i < m.touched; i += page) bytes[i] = 0;
    spare_.push_back(m);
  }
  given_.clear();
}

size_t TensorAllocator::spare_bytes() const {
  std::lock_guard<std::mutex> hold(lock_);
  // The pages that are resident, as the kernel counts them: a block's tensors touch
  // whole 2 MiB pages, and not every byte that was asked for.
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t bytes = 0;
  std::vector<unsigned char> resident;
  for (const Mapping& m : spare_) {
    resident.resize((m.capacity + page - 1) / page);
    if (::mincore(m.start, m.capacity, resident.data()) != 0) continue;
    for (unsigned char r : resident) bytes += (r & 1) * page;
  }
  return bytes;
}

size_t TensorAllocator::spare_blocks() const {
  std::lock_guard<std::mutex> hold(lock_);
  return spare_.size();
}

void* TensorAllocator::allocate(size_t size) {
  if (size < kLarge) {
    void* p = nullptr;
    return ::posix_memalign(&p, 64, std::max<size_t>(size, 1)) == 0 ? p : nullptr;
  }
  std::lock_guard<std::mutex> hold(lock_);
  largest_ = std::max(largest_, size);
  Mapping m;
  // Of the kept blocks that fit, the one whose touched pages fit `size` most closely
  // (else the one touched furthest): a run asks for its blocks in the same order every
  // time, so each finds the pages that it faulted before.
  auto best = spare_.end();
  auto better = [size](const Mapping& a, const Mapping& b) {
    const bool a_covers = a.touched >= size, b_covers = b.touched >= size;
    if (a_covers != b_covers) return a_covers;
    return a_covers ? a.touched < b.touched : a.touched > b.touched;
  };
  for (auto it = spare_.begin(); it != spare_.end(); ++it)
    if (it->capacity >= size && (best == spare_.end() || better(*it, *best))) best = it;
  if (share_ && best != spare_.end()) {
    m = *best;
    spare_.erase(best);
  } else {
    // Kept blocks too small for this one would only sit beside it.
    auto small = std::remove_if(spare_.begin(), spare_.end(),
                                [size](const Mapping& s) { return s.capacity < size; });
    for (auto it = small; it != spare_.end(); ++it) unmap(*it);
    spare_.erase(small, spare_.end());
    // A run that maps its blocks itself keeps them: restore() would map them twice.
    given_.clear();
    m = map(share_ ? largest_ : size);
    if (m.start == nullptr) return nullptr;
  }
  m.touched = std::max(m.touched, size);
  mapped_[m.start] = m;
  return m.start;
}

void TensorAllocator::release(void* p) {
  if (p == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = mapped_.find(p);
    if (it != mapped_.end()) {
      const Mapping m = it->second;
      mapped_.erase(it);
      if (share_)
        spare_.push_back(m);
      else
        unmap(m);
      return;
    }
  }
  std::free(p);
}

TensorAllocator::Mapping TensorAllocator::map(size_t size) {
  const size_t capacity = (size + kHugePage - 1) / kHugePage * kHugePage;
  const size_t length = capacity + kHugePage;
  void* memory =
      ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return {};
  auto start =
      (reinterpret_cast<uintptr_t>(memory) + kHugePage - 1) / kHugePage * kHugePage;
  ::madvise(reinterpret_cast<void*>(start), capacity, MADV_HUGEPAGE);
  return {reinterpret_cast<void*>(start), memory, length, capacity, 0};
}

void TensorAllocator::unmap(const Mapping& m) { ::munmap(m.memory, m.length); }

}  // namespace platform
