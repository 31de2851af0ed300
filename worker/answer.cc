#include "worker/answer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace worker {

void answer(int fd, const Fields& fields) {
  std::string text;
  try {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& field : fields) {
      const std::string& key = field.first;
      std::visit([&](const auto& v) { object[key] = v; }, field.second);
    }
    text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return;  // nothing could be serialised: nothing is written
  }
  text.push_back('\n');
  // stdout is a raw descriptor: every write goes straight out, so each line is
  // flushed as soon as it is written. A pipe that the host made non-blocking is full
  // for a while, not gone: wait until it takes more, so the line goes out whole.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable = {fd, POLLOUT, 0};
      if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
    if (n <= 0) return;  // the host has gone; keep serving until stdin ends
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace worker
