#ifndef SUBJECT_WORKER_CLIENT_FILE_DESCRIPTOR_H_
#define SUBJECT_WORKER_CLIENT_FILE_DESCRIPTOR_H_

// The host side's one owner of a file descriptor. Not installed: shared by the client
// library's users inside this project.

#include <utility>

namespace subject_worker {

// One open descriptor, closed when the owner goes. Move-only; -1 when it holds none.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  // Takes `fd` (or -1).
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives up the descriptor without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (an error is lost) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes the descriptor held, and returns 0 or errno's value: a full disk can show
  // only here. Holds none afterwards, whatever the outcome.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// A pipe whose two ends are close-on-exec. Returns 0 or errno's value.
int make_pipe(FileDescriptor& read_end, FileDescriptor& write_end);

// Adds O_NONBLOCK to `fd`'s status flags.
void set_nonblocking(int fd);

}  // namespace subject_worker

#endif  // SUBJECT_WORKER_CLIENT_FILE_DESCRIPTOR_H_
