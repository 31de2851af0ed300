#ifndef SUBJECT_WORKER_VIDEO_FRAME_BYTES_H_
#define SUBJECT_WORKER_VIDEO_FRAME_BYTES_H_

// Frame-sized buffers that come and go during a cut (a frame's mask lives from the
// worker's answer or the carry to the write). Each large one is mapped from the system
// and given back when freed: malloc keeps a freed block of a few MB in the arena of
// the thread that freed it (once one such block was freed, the threshold for mapping
// rises above it), where the blocks of the decoding, masking and writing threads pile
// up. Private to video/.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace video {

template <typename T>
struct MappedAllocator {
  using value_type = T;
  // Below this a buffer comes from malloc as usual.
  static constexpr size_t kMappedBytes = size_t{1} << 20;
  static constexpr size_t kPage = size_t{4} << 10;
  static constexpr size_t kHugePage = size_t{2} << 20;

  MappedAllocator() = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedBytes) return static_cast<T*>(::operator new(bytes));
    const size_t length = (bytes + kPage - 1) / kPage * kPage;
    void* memory =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    // The whole 2 MiB pages inside: faulting in a frame's 4 KiB pages one by one costs
    // more than the work on them.
    const auto start = reinterpret_cast<uintptr_t>(memory);
    const uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
    const uintptr_t end = (start + length) / kHugePage * kHugePage;
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    return static_cast<T*>(memory);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedBytes) {
      ::operator delete(p);
      return;
    }
    ::munmap(p, (bytes + kPage - 1) / kPage * kPage);
  }
};

template <typename T, typename U>
bool operator==(const MappedAllocator<T>&, const MappedAllocator<U>&) {
  return true;
}
template <typename T, typename U>
bool operator!=(const MappedAllocator<T>&, const MappedAllocator<U>&) {
  return false;
}

// A mask or other frame-sized bytes.
using FrameBytes = std::vector<uint8_t, MappedAllocator<uint8_t>>;

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_FRAME_BYTES_H_
