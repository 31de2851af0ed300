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

// The kind of file written for each photo.
enum class Format { kPng, kWebp, kJpeg };

struct Settings {
  std::vector<std::string> inputs;  // files and folders, as given; "-" is stdin
  std::string output;               // -o; "-" is stdout
  bool mask = false;                // --mask: a greyscale mask PNG instead of the cut-out
  bool force = false;               // --force: outputs that exist are replaced
  bool skip_existing = false;       // --skip-existing: outputs that exist count as done
  bool background = false;          // --bg: a background colour, so JPEG can hold it
  std::string format;               // --format: for folders and stdout; "" = by -o
  std::string frame;                // --frame: a raw BGRA frame instead of photos
  std::int64_t frame_width = 0;     // --size
  std::int64_t frame_height = 0;
};

enum class Kind { kPhoto, kFrame };

struct Task {
  Kind kind = Kind::kPhoto;
  std::string input;   // as the user would name it; "-" is stdin
  std::string output;  // where the result goes; "-" is stdout
};

// A file that will not be worked on, and why.
struct Refusal {
  std::string input;
  std::string reason;
};

struct Plan {
  std::vector<Task> tasks;
  std::vector<std::string> skipped;  // files in folders that are not pictures
  std::vector<Refusal> refused;      // counted as failures; the others still run
  // Outputs that exist without --force or --skip-existing, and outputs that would
  // replace their own input: the whole run is refused before any work (status 2).
  std::vector<Refusal> taken;
  std::vector<Task> already_done;    // outputs that exist, with `skip_existing`
  Format format = Format::kPng;      // of every output
};

// Builds the plan. Folders are walked recursively (hidden entries and the output
// folder itself left out) and keep their relative paths under the output folder;
// every output is NAME.EXT, EXT from `format` (png by default). One output file takes
// its format from its extension (none: PNG). A file is refused when its output is the
// input itself, is also another file's output, exists without `force` or
// `skip_existing`, or cannot be written: a folder stands there, or the nearest folder
// that exists on its way is not a writable folder. Trailing slashes and "./" name the
// same places as without them. An output that exists without `force` or
// `skip_existing`, or that is the input itself, goes to `taken` instead of `refused`.
// Throws UsageError when the command line cannot work (no input, no -o, a format
// that cannot hold the result, ...).
Plan make_plan(const Settings& settings);

// The format that a file name asks for by its extension (case ignored): .png or none
// gives PNG, .webp WebP, .jpg, .jpeg and .jpe JPEG. Throws UsageError for any other
// extension, and for JPEG without a background (it cannot hold transparency) or for a
// mask (it would not keep the mask's bytes).
Format format_for_name(const std::string& name, const Settings& settings);

// The format --format asks for (PNG when not given), with the same checks.
Format format_for_option(const Settings& settings);

// "png", "webp", "jpg"
const char* extension_of(Format format);

// A path with trailing slashes taken off ("out/" -> "out", "/" stays "/").
std::string without_trailing_slashes(std::string path);

// Whether a file name's extension is one of a picture format the worker opens.
bool is_picture_name(const std::string& name);

// Parses "WxH" with both positive; throws UsageError.
void parse_size(const std::string& text, std::int64_t* width, std::int64_t* height);

}  // namespace subject_cut

#endif  // SUBJECT_WORKER_TOOLS_CUT_PLAN_H_
