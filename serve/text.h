// Small pieces of text handling that subject-serve's HTTP side shares: what a log line
// shows of a client's text, the time stamp of the access log, and the checks made on
// what a client sends (a secret, a flag, a picture's first bytes).

#ifndef SUBJECT_WORKER_SERVE_TEXT_H_
#define SUBJECT_WORKER_SERVE_TEXT_H_

#include <cstddef>
#include <string>

namespace subject_serve {

// strerror(error) as a string.
std::string errno_text(int error);

// What a log line shows of a client's text: printable ASCII (others as '?'), at most
// `limit` characters. REQUIRES: `text` ends in a NUL.
std::string printable(const char* text, size_t limit = 200);

// Whether the first `n` bytes at `b` are those of a format the worker opens (JPEG,
// PNG, GIF, WebP, TIFF, HEIC, AVIF).
bool is_picture(const unsigned char* b, size_t n);

// Whether `given` is `expected`, which must not be empty. Compares without stopping at
// the first difference, so the time taken tells nothing of how much of a guess was
// right.
bool same_secret(const std::string& given, const std::string& expected);

// "1", "true", "yes" or "on", in any case.
bool flag_on(const std::string& value);

// The time now as 2026-01-31T12:34:56.789Z.
std::string utc_now();

}  // namespace subject_serve

#endif  // SUBJECT_WORKER_SERVE_TEXT_H_
