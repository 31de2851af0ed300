#ifndef SUBJECT_WORKER_PLATFORM_MEMORY_H_
#define SUBJECT_WORKER_PLATFORM_MEMORY_H_

namespace platform {

// Makes the C allocator keep memory that a request frees for the next request, rather
// than handing blocks of a few hundred kilobytes back to the system after each use and
// faulting them in again (about 15 us per 4 KiB page on the machines we measured).
// Call once at start-up, before the first request.
void keep_freed_memory();

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_MEMORY_H_
