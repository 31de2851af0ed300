#ifndef SUBJECT_WORKER_TESTING_PROCESS_MEMORY_H_
#define SUBJECT_WORKER_TESTING_PROCESS_MEMORY_H_

// The benchmarks' reading of their own memory.

#include <cstdint>

namespace testing_memory {

// This process's peak resident size (VmHWM) in KiB, or -1 when /proc cannot tell. Not
// getrusage's ru_maxrss, which keeps a forked parent's pages from before an exec.
int64_t peak_resident_kib();

}  // namespace testing_memory

#endif  // SUBJECT_WORKER_TESTING_PROCESS_MEMORY_H_
