#ifndef SUBJECT_WORKER_WORKER_REQUEST_H_
#define SUBJECT_WORKER_WORKER_REQUEST_H_

#include <cstdint>
#include <optional>
#include <string>

namespace worker {

// One accepted request line.
struct Request {
  std::string id;
  std::string input;
  std::string output;
  // True when the line asks for the mask job: "mask" is JSON true and "w" and "h" are
  // JSON integers in the signed 64-bit range. Otherwise the cut-out job runs.
  bool mask = false;
  int64_t w = 0;
  int64_t h = 0;
};

// Decodes one line. Returns nothing, so that the line is dropped without a reply, when
// the line is not one JSON object or its "id", "input" or "output" is missing or not
// a string. Extra keys are ignored; strings pass on unchanged. A number beyond the
// range of a double (1e400) is taken as a number that passes no test, not as an
// error: in a key the worker ignores it changes nothing, in "mask", "w" or "h" it
// sends the request to the cut-out job.
std::optional<Request> decode(const std::string& line);

}  // namespace worker

#endif  // SUBJECT_WORKER_WORKER_REQUEST_H_
