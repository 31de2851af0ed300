/*
 * Handles the files that a host exchanges with the worker, and the private folder that can hold
 * them. PrivateFolder owns its folder through path_: a name there means a folder to remove, an
 * empty one means nothing to do. The read and write functions loop over partial transfers and hand
 * back errno's value, while FileDescriptor closes the file on every return.
 */
#include "client/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "client/file_descriptor.h"

namespace subject_worker {

std::string temporary_root() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

PrivateFolder::~PrivateFolder() { remove(); }

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), pattern_(std::move(other.pattern_)) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    pattern_ = std::move(other.pattern_);
  }
  return *this;
}

int make_private_folder(const std::string& parent, const std::string& stem,
                        std::string& path) {
  path = parent + "/" + stem + "XXXXXX";
  return ::mkdtemp(path.data()) == nullptr ? errno : 0;
}

int PrivateFolder::make(const std::string& parent, const std::string& stem) {
  const int error = make_private_folder(parent, stem, pattern_);
  // Set only on success, so that remove() is never given a pattern that named no folder.
  if (error == 0) path_ = pattern_;
  return error;
}

void PrivateFolder::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  // The overload with an error code reports a failure without throwing. The path is cleared even
  // then, so there is no second try.
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

int write_whole(int fd, const void* bytes, size_t size) {
  const auto* at = static_cast<const std::uint8_t*>(bytes);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    // A write may take only a part: if 4 of 10 bytes went out, the next round starts at byte 4
    // with 6 left.
    at += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int read_whole_file(const std::string& path, std::string& bytes) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

int write_frame_file(const std::string& path, const std::uint8_t* bytes, size_t size) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return errno;
  if (const int error = write_whole(fd.get(), bytes, size); error != 0) return error;
  return fd.close();
}

MaskFileRead read_mask_file(const std::string& path, std::uint8_t* bytes, size_t size) {
  MaskFileRead read;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    read.error = errno;
    return read;
  }
  read.size = static_cast<std::uint64_t>(st.st_size);
  // A wrong length is returned with error 0, so callers must compare `size` as well.
  if (read.size != size) return read;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd.get(), bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      read.error = n < 0 ? errno : EIO;  // EIO: the file shrank while it was read
      return read;
    }
    done += static_cast<size_t>(n);
  }
  return read;
}

}  // namespace subject_worker
