#ifndef SUBJECT_WORKER_PLATFORM_FILE_IO_H_
#define SUBJECT_WORKER_PLATFORM_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A regular file opened for reading. Opening never blocks: a FIFO, a device, a
// directory or a socket is refused, so no path can make the worker wait forever.
// Move-only; the destructor closes the descriptor.
class InputFile {
 public:
  // Throws Error (domain "posix") when `path` cannot be opened or is not a regular
  // file. The path is taken literally; a relative one counts from the working
  // directory.
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  int fd() const { return fd_; }
  int64_t size() const { return size_; }
  const std::string& path() const { return path_; }

  // Reads `count` bytes from `offset` into `dest`, or throws Error (a file that is
  // shorter than that is a read error too).
  void read_at(int64_t offset, void* dest, size_t count) const;

  // Reads `rows` rows of `row_bytes` bytes each, stored back to back in the file from
  // `offset` on, into memory rows `dest_stride` bytes apart, as few calls as the
  // system allows. Throws Error like read_at().
  void read_rows(int64_t offset, uint8_t* dest, int64_t dest_stride, int64_t row_bytes,
                 int64_t rows) const;

 private:
  int fd_ = -1;
  int64_t size_ = 0;
  std::string path_;
};

// Names descriptors (the worker's request and reply streams, and whatever it
// inherited from its host) that no output may reach: an output path that resolves to
// the same file as one of them (/dev/stdout, /proc/self/fd/N) is refused. Call at
// start-up; later calls add to the list.
void guard_streams(const std::vector<int>& fds);

// The descriptors open in this process right now.
std::vector<int> open_descriptors();

// Writes exactly `size` bytes from `data` to the file at `path` in place: the file is
// opened, truncated and written in one pass; creates no folders. A failed write can
// leave the file cut short. Throws Error (domain "posix") when the file cannot be
// opened or written, or is a guarded stream. A FIFO with no reader fails instead of
// blocking.
void write_file(const std::string& path, const void* data, size_t size);

// Replaces the file at `path` with exactly `size` bytes from `data`, or leaves it as
// it was: the bytes go to a new file in the same folder, which is renamed over the
// path only once it is complete (keeping an existing file's permission bits). A
// symbolic link at `path` stays, and its final target receives the new file. Creates
// no folders. Throws Error (domain "posix") when the file cannot be written, or when
// `path` names an existing directory, a file that is not a regular file, or a guarded
// stream.
void replace_file(const std::string& path, const void* data, size_t size);

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_FILE_IO_H_
