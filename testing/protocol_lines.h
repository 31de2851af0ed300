// The worker's protocol written out as test expectations: request lines, the exact
// reply lines, and a way to tell when the worker has dealt with everything sent.

#ifndef SUBJECT_WORKER_TESTING_PROTOCOL_LINES_H_
#define SUBJECT_WORKER_TESTING_PROTOCOL_LINES_H_

#include <string>

#include "testing/worker_process.h"

namespace testing_process {

inline constexpr char kReady[] = "{\"ready\":true}\n";
inline constexpr char kCannotOpen[] = "Could not open this image.";
inline constexpr char kBadFrame[] = "Bad video frame.";
inline constexpr char kOutOfMemory[] = "Out of memory.";

// A path under a folder that does not exist: the cut-out job refuses it as input at
// once, without touching the output.
inline constexpr char kNoInput[] = "/nonexistent/i";

// `text` as a JSON string literal; enough for the plain paths of temporary files.
std::string quoted(const std::string& text);

// The reply line refusing the request whose id is `id_json` (JSON text) with `message`.
std::string failure(const std::string& id_json, const std::string& message);

// A request line; `extra` is appended inside the object as it stands.
std::string request(const std::string& id_json, const std::string& input,
                    const std::string& output, const std::string& extra = "");

// Sends `bytes` and then a marker request (one that goes to the cut-out job and fails
// fast), and returns every line written before the marker's reply. When stdout ends
// or the deadline passes first, the result ends in a note saying so, so that it
// cannot match any expectation.
std::string replies_to(Worker& worker, const std::string& bytes);

}  // namespace testing_process

#endif  // SUBJECT_WORKER_TESTING_PROTOCOL_LINES_H_
