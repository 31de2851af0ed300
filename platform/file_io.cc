#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {
namespace {

// A path holding a NUL byte would name a different, shorter path to the kernel.
void check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw Error::system(EINVAL, path);
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The (device, inode) pairs of the guarded streams.
std::vector<std::pair<dev_t, ino_t>>& guarded() {
  static std::vector<std::pair<dev_t, ino_t>> streams;
  return streams;
}

void refuse_guarded(const struct stat& st, const std::string& path) {
  for (const auto& [dev, ino] : guarded())
    if (st.st_dev == dev && st.st_ino == ino)
      throw Error("posix", EINVAL, "Output is one of the worker's own streams: " + path);
}

// Writes all of `data` to `fd`; returns 0 or the errno value of the failure.
int write_all(int fd, const void* data, size_t size) {
  const auto* in = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, in, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    in += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file that a write to `path` lands in: `path` itself, or the final target of
// the symbolic links at `path` (which need not exist yet). Throws Error.
std::string final_target(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      throw Error::system(errno, path);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::string link(PATH_MAX, '\0');
    ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
    if (n < 0) throw Error::system(errno, path);
    link.resize(static_cast<size_t>(n));
    current = link.rfind('/', 0) == 0 ? link : folder_of(current) + "/" + link;
  }
  throw Error::system(ELOOP, path);
}

}  // namespace

void guard_streams(const std::vector<int>& fds) {
  for (int fd : fds) {
    struct stat st;
    if (::fstat(fd, &st) == 0) guarded().emplace_back(st.st_dev, st.st_ino);
  }
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

InputFile::InputFile(const std::string& path) : path_(path) {
  check_path(path);
  // O_NONBLOCK keeps open() from waiting for a FIFO's writer; it changes nothing for
  // the regular files that pass the check below.
  fd_ = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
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
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) refuse_guarded(st, path);
  int fd = open_retrying(path.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                         0666);
  if (fd < 0) throw Error::system(errno, path);
  if (int e = write_all(fd, data, size); e != 0) {
    ::close(fd);
    throw Error::system(e, path);
  }
  // close() can report a deferred write error (NFS, quotas); a file that did not
  // reach the disk must not be reported as written.
  if (::close(fd) != 0 && errno != EINTR) throw Error::system(errno, path);
}

void replace_file(const std::string& path, const void* data, size_t size) {
  check_path(path);
  // stat() follows every link, /proc/self/fd/N and /dev/stdout included, so the
  // checks see what the path really names.
  struct stat st;
  const bool existed = ::stat(path.c_str(), &st) == 0;
  std::string target;
  if (existed) {
    refuse_guarded(st, path);
    if (S_ISDIR(st.st_mode)) throw Error::system(EISDIR, path);
    if (!S_ISREG(st.st_mode)) throw Error("posix", EINVAL, "Not a regular file: " + path);
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) throw Error::system(errno, path);
    target = real;
    ::free(real);
  } else if (errno == ENOENT) {
    target = final_target(path);  // a new file, or a link to one that is not there yet
  } else {
    throw Error::system(errno, path);
  }

  // A name of our own next to the target, so that the rename stays in one file
  // system and nothing of the output's name can make it too long.
  static unsigned serial = 0;
  const std::string folder = folder_of(target);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = folder + "/.subject-worker-" + std::to_string(::getpid()) + "-" +
           std::to_string(serial++) + ".tmp";
    fd = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                       0666);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) throw Error::system(errno, path);
  }
  auto fail = [&](int e) {
    ::unlink(temp.c_str());
    return Error::system(e, path);
  };
  if (int e = write_all(fd, data, size); e != 0) {
    ::close(fd);
    throw fail(e);
  }
  if (existed) ::fchmod(fd, st.st_mode & 07777);  // best effort, as cp does
  if (::close(fd) != 0 && errno != EINTR) throw fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) throw fail(errno);
}

}  // namespace platform
