#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error.h"

namespace platform {
namespace {

// A path holding a NUL byte would name a different, shorter path to the kernel.
void check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw Error::system(EINVAL, path);
}

}  // namespace

InputFile::InputFile(const std::string& path) : path_(path) {
  check_path(path);
  // O_NONBLOCK keeps open() from waiting for a FIFO's writer; it changes nothing for
  // the regular files that pass the check below.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) throw Error::system(errno, path);
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    int e = errno;
    ::close(fd_);
    throw Error::system(e, path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    if (S_ISDIR(st.st_mode)) throw Error::system(EISDIR, path);
    throw Error("posix", EINVAL, "Not a regular file: " + path);
  }
  size_ = static_cast<int64_t>(st.st_size);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(other.fd_), size_(other.size_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void InputFile::read_at(int64_t offset, void* dest, size_t count) const {
  auto* out = static_cast<uint8_t*>(dest);
  while (count > 0) {
    ssize_t n = ::pread(fd_, out, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::system(errno, path_);
    }
    if (n == 0) throw Error::system(EIO, path_);  // shrank while we read it
    out += n;
    offset += n;
    count -= static_cast<size_t>(n);
  }
}

void InputFile::read_rows(int64_t offset, uint8_t* dest, int64_t dest_stride,
                          int64_t row_bytes, int64_t rows) const {
  constexpr int64_t kBatch = 1024;  // IOV_MAX on Linux
  iovec parts[kBatch];
  int64_t row = 0;
  while (row < rows) {
    int64_t count = rows - row < kBatch ? rows - row : kBatch;
    for (int64_t i = 0; i < count; ++i)
      parts[i] = {dest + (row + i) * dest_stride, static_cast<size_t>(row_bytes)};
    ssize_t n = ::preadv(fd_, parts, static_cast<int>(count), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::system(errno, path_);
    if (n == 0) throw Error::system(EIO, path_);
    // A short read ends inside some row: finish that row by hand, then go on.
    int64_t done_rows = n / row_bytes;
    int64_t partial = n % row_bytes;
    row += done_rows;
    offset += done_rows * row_bytes;
    if (partial != 0) {
      read_at(offset + partial, dest + row * dest_stride + partial,
              static_cast<size_t>(row_bytes - partial));
      ++row;
      offset += row_bytes;
    }
  }
}

void write_file(const std::string& path, const void* data, size_t size) {
  check_path(path);
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) throw Error::system(errno, path);
  const auto* in = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, in, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw Error::system(e, path);
    }
    in += n;
    size -= static_cast<size_t>(n);
  }
  // close() can report a deferred write error (NFS, quotas); a file that did not
  // reach the disk must not be reported as written.
  if (::close(fd) != 0 && errno != EINTR) throw Error::system(errno, path);
}

}  // namespace platform
