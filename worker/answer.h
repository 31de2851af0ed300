#ifndef SUBJECT_WORKER_WORKER_ANSWER_H_
#define SUBJECT_WORKER_WORKER_ANSWER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace worker {

// The keys and values of one protocol line.
using Value = std::variant<std::string, bool, int64_t>;
using Fields = std::vector<std::pair<std::string, Value>>;

// Writes `fields` to `fd` as one compact JSON object and one LF, with any invalid
// UTF-8 in a string replaced by U+FFFD. The line goes out whole: a non-blocking pipe
// that is full is waited on. Never fails: a line that cannot be written (the host has
// gone) is dropped.
void answer(int fd, const Fields& fields);

}  // namespace worker

#endif  // SUBJECT_WORKER_WORKER_ANSWER_H_
