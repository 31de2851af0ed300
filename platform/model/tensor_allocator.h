#ifndef SUBJECT_WORKER_PLATFORM_MODEL_TENSOR_ALLOCATOR_H_
#define SUBJECT_WORKER_PLATFORM_MODEL_TENSOR_ALLOCATOR_H_

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform {

// The model's tensors, for the runtime when its arena is off. Small ones come from the
// C heap, which keeps them between runs. Large ones (each part's planned block of up
// to 125 MB, the tensors that pass between parts) are mapped on 2 MiB pages, which
// costs a few milliseconds of faults a run instead of about 10 % of it on 4 KiB
// pages. Every large block is mapped as large as the largest asked for so far, and a
// freed one is kept for the next large one: within a run the parts share their pages,
// and the next run takes the same blocks again, touched already, instead of mapping
// and faulting them afresh (the tensors that pass between the parts cost a 720p frame
// about 40 fresh 2 MiB pages a run that way), until release_spare() hands them back.
class TensorAllocator : public OrtAllocator {
 public:
  TensorAllocator() : OrtAllocator{} {
    version = ORT_API_VERSION;
    OrtAllocator::Alloc = [](OrtAllocator* self, size_t size) {
      return static_cast<TensorAllocator*>(self)->allocate(size);
    };
    OrtAllocator::Reserve = OrtAllocator::Alloc;
    OrtAllocator::Free = [](OrtAllocator* self, void* p) {
      static_cast<TensorAllocator*>(self)->release(p);
    };
    OrtAllocator::Info = [](const OrtAllocator* self) -> const OrtMemoryInfo* {
      return static_cast<const TensorAllocator*>(self)->info_;
    };
  }
  ~TensorAllocator() { release_spare(); }
  void set_info(const OrtMemoryInfo* info) { info_ = info; }
  void share_blocks(bool share) { share_ = share; }

  // Hands back the blocks kept for the next run. With `remember`, restore() maps them
  // back later.
  void release_spare(bool remember = false);
  // Maps back and touches the blocks that release_spare(true) handed back, so that the
  // next run finds its pages faulted already; nothing after any other release, nor once
  // a run has mapped blocks afresh.
  void restore();
  // The resident bytes of the blocks kept for the next run.
  size_t spare_bytes() const;
  // How many blocks are kept for the next run.
  size_t spare_blocks() const;

 private:
  static constexpr size_t kLarge = size_t{4} << 20;
  static constexpr size_t kHugePage = size_t{2} << 20;

  struct Mapping {
    void* start = nullptr;  // 2 MiB aligned, what the runtime is given
    void* memory = nullptr;
    size_t length = 0;
    size_t capacity = 0;  // usable bytes from start
    size_t touched = 0;   // the most bytes from start that any use asked for
  };

  void* allocate(size_t size);
  void release(void* p);
  // A new block of at least `size` bytes on 2 MiB pages, nothing touched; an empty
  // Mapping when none can be mapped.
  static Mapping map(size_t size);
  static void unmap(const Mapping& m);

  const OrtMemoryInfo* info_ = nullptr;
  mutable std::mutex lock_;
  std::unordered_map<void*, Mapping> mapped_;
  bool share_ = true;
  std::vector<Mapping> spare_;  // freed blocks kept for the next large ones
  std::vector<Mapping> given_;  // what release_spare(true) handed back: sizes only
  size_t largest_ = 0;          // the largest block asked for so far
};

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_MODEL_TENSOR_ALLOCATOR_H_
