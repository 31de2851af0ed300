#ifndef SUBJECT_WORKER_BENCH_LISTS_H_
#define SUBJECT_WORKER_BENCH_LISTS_H_

// Lists on the benchmarks' command lines.

#include <string>
#include <vector>

namespace bench {

// The items of a comma-separated list ("1280x720,3840x2160"), empty ones left out.
inline std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

}  // namespace bench

#endif  // SUBJECT_WORKER_BENCH_LISTS_H_
