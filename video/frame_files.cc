#include "video/frame_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "video/frame.h"

namespace video {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void frame_file_failed(const std::string& path) {
  throw Error("cannot write a frame into the temporary folder " +
              fs::path(path).parent_path().string() + " (" + std::strerror(errno) + ")");
}

}  // namespace

std::string system_message(const std::string& path) {
  return path + ": " + std::strerror(errno);
}

PrivateFolder::PrivateFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/subject-cut-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw Error("cannot make a temporary folder: " + system_message(pattern));
  }
  path_ = pattern;
}

PrivateFolder::~PrivateFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void write_file(const std::string& path, const uint8_t* bytes, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) frame_file_failed(path);
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno;
      ::close(fd);
      errno = saved == 0 ? ENOSPC : saved;
      frame_file_failed(path);
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) frame_file_failed(path);
}

// Reads exactly `size` bytes; a file of another length is an error.
void read_file(const std::string& path, uint8_t* bytes, size_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(system_message(path));
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, bytes + got, got < size ? size - got : 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      throw Error(system_message(path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > size) break;
  }
  ::close(fd);
  if (got != size) {
    throw Error(path + ": the mask file has " + std::to_string(got) + " bytes, not " +
                std::to_string(size));
  }
}

}  // namespace video
