#ifndef SUBJECT_WORKER_PLATFORM_MEMORY_H_
#define SUBJECT_WORKER_PLATFORM_MEMORY_H_

#include <cstdint>

namespace platform {

// Makes the C allocator keep memory that a request frees for the next request, rather
// than handing blocks of a few hundred kilobytes back to the system after each use and
// faulting them in again (about 5 to 15 us per 4 KiB page on the machines we
// measured): a frame, its mask, the model's input and its small tensors live there
// between requests. Call once at start-up, before the first request.
void keep_freed_memory();

// The process's resident memory in bytes, or 0 when it cannot be read.
int64_t resident_bytes();

// Holds the process near the memory that ordinary requests need. settle(), once the
// model has run for the first time, hands back the heap's free memory (what loading
// the model and its first run left) and takes the resident size. After a request that
// left the process more than the heap that requests work in (kWorkingHeap, or a tenth
// if that is more) above it (a huge request line, a picture whose decoder kept buffers
// on the heap), check() hands every free heap page back to the system; a later request
// of that size faults its buffers in again. What the process still holds after that is
// in use, and later checks measure from there.
class MemoryCeiling {
 public:
  // `kept` bytes as in check().
  void settle(int64_t kept = 0);
  // `kept` bytes of the resident size are held on purpose (the model's block between
  // two runs) and do not count. Returns true when it handed memory back.
  bool check(int64_t kept = 0);

 private:
  // The free heap that stays for the next request: a frame's model run, looks and
  // edges leave 7-12 MB free on the heap, a 12 MP cut-out 18-28 MB, and the next
  // request takes it again, whatever its kind. Handed back, it came back as about 1,900
  // page faults in the next frame (with the int8 model after every frame, whose 8 MB
  // were just over a tenth of the memory at rest).
  static constexpr int64_t kWorkingHeap = int64_t{32} << 20;

  int64_t steady_ = 0;
};

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_MEMORY_H_
