#ifndef SUBJECT_WORKER_WORKER_LINE_READER_H_
#define SUBJECT_WORKER_WORKER_LINE_READER_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace worker {

// Request lines are a few hundred bytes. A buffer that grew past this for one long line
// (the reader's, or the loop's line) is given back once that line is out.
constexpr size_t kKeptLineBytes = size_t{1} << 20;

// Splits what a file descriptor delivers into lines, with no limit on their length.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Stores the next line in `line`, without its LF and without a CR just before the
  // LF, with invalid UTF-8 replaced by U+FFFD. A last line without an LF still counts.
  // Returns false once the input has ended (or cannot be read any more); a
  // non-blocking descriptor with nothing to read yet is waited on.
  bool next(std::string& line);

  // Whether next() has something to return within `timeout_ms`: a whole line already
  // read, or input (or its end) on the descriptor.
  bool wait(int timeout_ms);

 private:
  int fd_;
  std::string buffer_;
  size_t start_ = 0;    // first byte of buffer_ not yet handed out
  size_t scanned_ = 0;  // bytes from start_ known to hold no LF
  bool ended_ = false;
};

// `bytes` with every maximal ill-formed UTF-8 subsequence replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

}  // namespace worker

#endif  // SUBJECT_WORKER_WORKER_LINE_READER_H_
