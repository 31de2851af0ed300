// Fuzzes what the worker does with the bytes on its stdin before any job runs:
// splitting into lines, UTF-8 repair, JSON decoding, the choice of job, and the reply
// built from the request's strings.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "worker/answer.h"
#include "worker/line_reader.h"
#include "worker/request.h"

namespace {

void write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int fd = ::memfd_create("stdin", MFD_CLOEXEC);
  if (fd < 0 || sink < 0) std::abort();
  write_all(fd, data, size);
  ::lseek(fd, 0, SEEK_SET);

  worker::LineReader lines(fd);
  std::string line;
  while (lines.next(line)) {
    // Every line handed out is valid UTF-8 without a line feed.
    if (worker::repair_utf8(line) != line) std::abort();
    if (line.find('\n') != std::string::npos) std::abort();
    auto request = worker::decode(line);
    if (!request) continue;
    if (!request->mask && (request->w != 0 || request->h != 0)) std::abort();
    worker::Fields reply = {
        {"id", request->id}, {"ok", false}, {"error", request->input}};
    if (request->mask) reply.emplace_back("width", request->w);
    worker::answer(sink, reply);
  }
  ::close(fd);
  return 0;
}
