// subject-cut's standard input and output, which go through files: the worker reads
// and writes paths, so "-" as the input is copied to a file first, and "-o -" is
// written to a file and then copied out.

#ifndef SUBJECT_WORKER_TOOLS_STD_STREAMS_H_
#define SUBJECT_WORKER_TOOLS_STD_STREAMS_H_

#include <string>

namespace subject_cut {

// Where standard input and output go through files: a private folder (mode 0700)
// holding the copy of stdin and the output for stdout, removed at the end.
class Scratch {
 public:
  Scratch() = default;
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // The folder, made on first use; "" with `error` set when it cannot be made.
  const std::string& path(std::string* error);

 private:
  std::string path_;
};

// Copies all of `from` (a descriptor) to the file `to`, or all of the file `from_path`
// to the descriptor `to_fd`. Returns "" or what went wrong.
std::string copy_fd_to_file(int from, const std::string& to);
std::string copy_file_to_fd(const std::string& from_path, int to_fd);

}  // namespace subject_cut

#endif  // SUBJECT_WORKER_TOOLS_STD_STREAMS_H_
