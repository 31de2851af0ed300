// subject-cut's plan: which file goes to which output, decided before any worker runs.

#ifndef SUBJECT_WORKER_TOOLS_CUT_PLAN_H_
#define SUBJECT_WORKER_TOOLS_CUT_PLAN_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace subject_cut {

// A mistake in the command line; main() prints it and exits with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  std::vector<std::string> inputs;  // files and folders, as given
  std::string output;               // -o
  bool mask = false;                // --mask: a greyscale mask PNG instead of the cut-out
  bool force = false;               // --force: outputs that exist are replaced
  std::string frame;                // --frame: a raw BGRA frame instead of photos
  std::int64_t frame_width = 0;     // --size
  std::int64_t frame_height = 0;
};

enum class Kind { kPhoto, kFrame };

struct Task {
  Kind kind = Kind::kPhoto;
  std::string input;   // as the user would name it
  std::string output;  // where the result goes
};

// A file that will not be worked on, and why.
struct Refusal {
  std::string input;
  std::string reason;
};

struct Plan {
  std::vector<Task> tasks;
  std::vector<std::string> skipped;  // files in folders that are not pictures
  std::vector<Refusal> refused;      // counted as failures
};

// Builds the plan. Folders are walked recursively (hidden entries and the output
// folder itself left out) and keep their relative paths under the output folder;
// every output is NAME.png. A file is refused when its output is the input itself,
// is also another file's output, or exists without `force`.
// Throws UsageError when the command line cannot work (no input, no -o, ...).
Plan make_plan(const Settings& settings);

// Whether a file name's extension is one of a picture format the worker opens.
bool is_picture_name(const std::string& name);

// Parses "WxH" with both positive; throws UsageError.
void parse_size(const std::string& text, std::int64_t* width, std::int64_t* height);

}  // namespace subject_cut

#endif  // SUBJECT_WORKER_TOOLS_CUT_PLAN_H_
