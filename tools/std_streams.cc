#include "tools/std_streams.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "client/file_descriptor.h"
#include "client/host_files.h"

namespace subject_cut {

Scratch::~Scratch() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

const std::string& Scratch::path(std::string* error) {
  if (path_.empty()) {
    std::string folder;
    if (const int failed = subject_worker::make_private_folder(
            subject_worker::temporary_root(), "subject-cut-", folder)) {
      *error =
          "cannot make a temporary folder in " + folder + ": " + std::strerror(failed);
    } else {
      path_ = folder;
    }
  }
  return path_;
}

std::string copy_fd_to_file(int from, const std::string& to) {
  std::FILE* out = std::fopen(to.c_str(), "wbe");
  if (out == nullptr) return to + ": " + std::strerror(errno);
  char buffer[1 << 16];
  std::string error;
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string("standard input: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    if (std::fwrite(buffer, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
      error = to + ": " + std::strerror(errno);
      break;
    }
  }
  if (std::fclose(out) != 0 && error.empty()) error = to + ": " + std::strerror(errno);
  return error;
}

std::string copy_file_to_fd(const std::string& from, int to) {
  const subject_worker::FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return from + ": " + std::strerror(errno);
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      ssize_t w = ::write(to, buffer + at, static_cast<size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::string("standard output: ") + std::strerror(errno);
      at += w;
    }
  }
  return "";
}

}  // namespace subject_cut
