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
// the model and its first run left) and takes the resident size. After a request that left the process more than 10 % above
// that (a 12 MP cut-out's buffers, a huge request line, a picture whose decoder kept
// buffers on the heap), check() hands every free heap page back to the system; a later
// request of that size faults its buffers in again.
class MemoryCeiling {
 public:
  // `kept` bytes as in check().
  void settle(int64_t kept = 0);
  // `kept` bytes of the resident size are held on purpose (the model's block between
  // two runs) and do not count. Returns true when it handed memory back.
  bool check(int64_t kept = 0);

 private:
  int64_t steady_ = 0;
};

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_MEMORY_H_
