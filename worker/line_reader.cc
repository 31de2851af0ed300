#include "worker/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace worker {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// poll() for input on `fd`, again when a signal cuts it short: > 0 when there is
// input (or its end), 0 when `timeout_ms` passed first, < 0 on failure.
int poll_input(int fd, int timeout_ms) {
  pollfd readable = {fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&readable, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return ready;
}

// Reads up to `count` bytes. A descriptor that the host made non-blocking is waited
// on, so that only a real end of input (or a broken one) ends the worker.
ssize_t read_some(int fd, char* dest, size_t count) {
  for (;;) {
    ssize_t got = ::read(fd, dest, count);
    if (got >= 0 || errno == EINTR) {
      if (got >= 0) return got;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return got;
    if (poll_input(fd, -1) < 0) return -1;
  }
}

bool is_ascii(std::string_view bytes) {
  for (unsigned char c : bytes)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    int got = 0;
    while (got < need && j < n) {
      auto c = static_cast<unsigned char>(s[j]);
      if (c < lo || c > hi) break;
      lo = 0x80, hi = 0xBF;
      ++j, ++got;
    }
    if (got == need)
      out.append(s.data() + i, j - i);
    else
      out += kReplacement;  // the maximal ill-formed prefix counts as one
    i = j;
  }
  return out;
}

bool LineReader::next(std::string& line) {
  for (;;) {
    const char* begin = buffer_.data() + start_;
    const size_t available = buffer_.size() - start_;
    const void* lf = std::memchr(begin + scanned_, '\n', available - scanned_);
    size_t length = 0;
    size_t consumed = 0;
    if (lf != nullptr) {
      length = static_cast<size_t>(static_cast<const char*>(lf) - begin);
      consumed = length + 1;
      if (length > 0 && begin[length - 1] == '\r') --length;
    } else if (ended_) {
      if (available == 0) return false;
      length = consumed = available;
    } else {
      scanned_ = available;
      if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      size_t old = buffer_.size();
      buffer_.resize(old + kChunk);
      ssize_t got = read_some(fd_, &buffer_[old], kChunk);
      buffer_.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
      if (got <= 0) ended_ = true;
      continue;
    }
    std::string_view text(begin, length);
    if (is_ascii(text))
      line.assign(text);
    else
      line = repair_utf8(text);
    start_ += consumed;
    scanned_ = 0;
    // A buffer that grew for one huge line is not kept for the ordinary ones after it.
    if (buffer_.capacity() > kKeptLineBytes && buffer_.size() - start_ < kKeptLineBytes / 2) {
      buffer_.erase(0, start_);
      start_ = 0;
      buffer_.shrink_to_fit();
    }
    return true;
  }
}

bool LineReader::wait(int timeout_ms) {
  if (ended_ || std::memchr(buffer_.data() + start_ + scanned_, '\n',
                            buffer_.size() - start_ - scanned_) != nullptr) {
    return true;
  }
  return poll_input(fd_, timeout_ms) != 0;
}

}  // namespace worker
