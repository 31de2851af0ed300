#include "tools/cut_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

namespace subject_cut {
namespace {

namespace fs = std::filesystem;

// The file formats the worker opens, by extension.
constexpr const char* kPictureExtensions[] = {".jpg",  ".jpeg", ".jpe", ".png",
                                              ".webp", ".gif",  ".tif", ".tiff",
                                              ".heic", ".heif", ".avif"};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool is_hidden(const fs::path& path) {
  std::string name = path.filename().string();
  return !name.empty() && name[0] == '.';
}

// The identity of an existing file, to compare paths that name the same file.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool exists = false;
};

FileId file_id(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, true};
}

bool same_file(const FileId& a, const FileId& b) {
  return a.exists && b.exists && a.dev == b.dev && a.ino == b.ino;
}

// Every question to the file system takes an error_code: a link that points to itself
// or a name too long is a refusal of that input, never an exception.
bool is_folder(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool something_at(const std::string& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

bool ends_with_slash(const std::string& path) {
  return !path.empty() && path.back() == '/';
}

// `name` with its extension replaced by `format`'s.
std::string output_name(const fs::path& name, Format format) {
  fs::path out = name;
  out.replace_extension(std::string(".") + extension_of(format));
  return out.string();
}

// Why an output cannot be written at `output`, or "" when it can as far as can be
// told before the work: the nearest folder that exists on its way must be a folder
// we may write in, and no folder may stand at the output itself.
std::string unwritable(const std::string& output) {
  struct stat st;
  if (::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return output + ": is a folder";
  fs::path folder = fs::path(output).parent_path();
  for (;;) {
    std::string name = folder.empty() ? "." : folder.string();
    if (::stat(name.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return name + ": is not a folder";
      if (::access(name.c_str(), W_OK | X_OK) != 0)
        return "cannot write in " + name + " (" + std::strerror(errno) + ")";
      return "";
    }
    if (errno != ENOENT && errno != ENOTDIR) return name + ": " + std::strerror(errno);
    if (folder.empty() || folder == folder.parent_path()) return "";
    folder = folder.parent_path();
  }
}

class Planner {
 public:
  explicit Planner(const Settings& settings) : settings_(settings) {}

  Plan run() {
    if (!settings_.frame.empty()) return frame_plan();
    if (settings_.inputs.empty()) throw UsageError("no pictures given");
    if (settings_.output.empty()) throw UsageError("no output given (-o PATH)");
    if (settings_.force && settings_.skip_existing)
      throw UsageError("--force replaces outputs, --skip-existing keeps them: not both");
    const std::vector<std::string>& inputs = settings_.inputs;
    const bool from_stdin = std::count(inputs.begin(), inputs.end(), "-") > 0;
    if (from_stdin && inputs.size() > 1)
      throw UsageError("'-' (standard input) is one picture on its own");

    if (settings_.output == "-") {
      if (inputs.size() > 1 || is_folder(inputs[0]))
        throw UsageError("-o - (standard output) takes one picture");
      plan_.format = format_for_option(settings_);
      add_checked(inputs[0], "-");
      return std::move(plan_);
    }

    bool any_folder = std::any_of(inputs.begin(), inputs.end(),
                                  [](const std::string& p) { return is_folder(p); });
    bool to_folder = inputs.size() > 1 || any_folder || ends_with_slash(settings_.output) ||
                     is_folder(settings_.output);
    folder_ = without_trailing_slashes(settings_.output);
    if (to_folder && something_at(folder_) && !is_folder(folder_))
      throw UsageError("-o " + settings_.output +
                       " is not a folder; several pictures need one");
    if (to_folder) {
      plan_.format = format_for_option(settings_);
    } else {
      plan_.format = format_for_name(settings_.output, settings_);
      if (!settings_.format.empty() &&
          format_for_option(settings_) != plan_.format)
        throw UsageError("--format " + settings_.format + " does not match -o " +
                         settings_.output);
    }
    output_folder_ = file_id(folder_);

    for (const std::string& given : inputs) {
      std::error_code error;
      const std::string input = given == "-" ? given : without_trailing_slashes(given);
      const fs::file_status status =
          input == "-" ? fs::file_status(fs::file_type::regular) : fs::status(input, error);
      if (error || status.type() == fs::file_type::not_found) {
        plan_.refused.push_back({given, error ? error.message() : std::strerror(ENOENT)});
      } else if (!to_folder) {
        add_checked(input, settings_.output);
      } else if (input != "-" && fs::is_directory(status)) {
        walk(input);
      } else {
        std::string name = input == "-" ? "stdin" : fs::path(input).filename().string();
        add_checked(input, (fs::path(folder_) / output_name(name, plan_.format)).string());
      }
    }
    return std::move(plan_);
  }

 private:
  Plan frame_plan() {
    if (!settings_.inputs.empty())
      throw UsageError("--frame takes no other inputs: " + settings_.inputs.front());
    if (settings_.frame_width <= 0) throw UsageError("--frame needs --size WxH");
    if (settings_.output.empty()) throw UsageError("no output given (-o MASK)");
    if (settings_.mask)
      throw UsageError("--mask is for photos; a frame always gives a mask");
    add_checked(settings_.frame, settings_.output, Kind::kFrame);
    return std::move(plan_);
  }

  void walk(const std::string& root) {
    std::error_code error;
    std::vector<fs::path> files;
    fs::recursive_directory_iterator it(root, error), end;
    if (error) {
      plan_.refused.push_back({root, error.message()});
      return;
    }
    for (; it != end; it.increment(error)) {
      if (error) break;
      const fs::path& path = it->path();
      // A link that cannot be followed (to itself, or to nothing) is not a folder; it
      // is planned as a file and fails on its own.
      std::error_code ignored;
      const bool folder = it->is_directory(ignored);
      if (is_hidden(path) || (folder && same_file(file_id(path.string()), output_folder_))) {
        if (folder) it.disable_recursion_pending();
        continue;
      }
      if (folder) continue;
      files.push_back(path);
    }
    if (error) plan_.refused.push_back({root, error.message()});
    std::sort(files.begin(), files.end());
    for (const fs::path& path : files) {
      if (!is_picture_name(path.string())) {
        plan_.skipped.push_back(path.string());
        continue;
      }
      fs::path relative = path.lexically_relative(root);
      add_checked(path.string(),
                  (fs::path(folder_) / output_name(relative, plan_.format)).string());
    }
  }

  // A task, or the reason it is refused before any work.
  void add_checked(const std::string& input, const std::string& output,
                   Kind kind = Kind::kPhoto) {
    if (output == "-") {
      plan_.tasks.push_back({kind, input, output});
      return;
    }
    std::string key = fs::path(output).lexically_normal().string();
    auto [first, fresh] = outputs_.emplace(key, input);
    FileId out = file_id(output);
    std::string why;
    if (!fresh) {
      plan_.refused.push_back({input, "same output as " + first->second + ": " + output});
    } else if (same_file(out, file_id(input))) {
      plan_.taken.push_back(
          {input, "the output would replace the input; choose another -o"});
    } else if (!(why = unwritable(output)).empty()) {
      plan_.refused.push_back({input, why});
    } else if (out.exists && settings_.skip_existing) {
      plan_.already_done.push_back({kind, input, output});
    } else if (out.exists && !settings_.force) {
      plan_.taken.push_back(
          {input, output + " exists; --force replaces it, --skip-existing keeps it"});
    } else {
      plan_.tasks.push_back({kind, input, output});
    }
  }

  const Settings& settings_;
  Plan plan_;
  FileId output_folder_;
  std::string folder_;  // -o without trailing slashes, for several pictures
  std::map<std::string, std::string> outputs_;  // normalised output -> its input
};

}  // namespace

bool is_picture_name(const std::string& name) {
  std::string extension = lower(fs::path(name).extension().string());
  return std::any_of(std::begin(kPictureExtensions), std::end(kPictureExtensions),
                     [&](const char* e) { return extension == e; });
}

void parse_size(const std::string& text, std::int64_t* width, std::int64_t* height) {
  long long w = 0, h = 0;
  char x = 0;
  int end = 0;
  if (std::sscanf(text.c_str(), "%lld%c%lld%n", &w, &x, &h, &end) != 3 ||
      (x != 'x' && x != 'X') || static_cast<size_t>(end) != text.size() || w <= 0 ||
      h <= 0)
    throw UsageError("--size wants WIDTHxHEIGHT, for example 1280x720, not '" + text +
                     "'");
  *width = w;
  *height = h;
}

Plan make_plan(const Settings& settings) { return Planner(settings).run(); }

Format format_for_name(const std::string& name, const Settings& settings) {
  const std::string extension = lower(fs::path(name).extension().string());
  Format format;
  if (extension.empty() || extension == ".png") {
    format = Format::kPng;
  } else if (extension == ".webp") {
    format = Format::kWebp;
  } else if (extension == ".jpg" || extension == ".jpeg" || extension == ".jpe") {
    format = Format::kJpeg;
  } else {
    throw UsageError("-o " + name +
                     ": subject-cut writes photos as .png, .webp or .jpg (with --bg)");
  }
  if (format == Format::kJpeg && settings.mask)
    throw UsageError("a mask is written as .png or .webp, which keep its bytes; not " +
                     extension);
  if (format == Format::kJpeg && !settings.background)
    throw UsageError("JPEG cannot hold a transparent background: add --bg COLOR "
                     "(--bg white), or write .png or .webp");
  return format;
}

Format format_for_option(const Settings& settings) {
  const std::string& f = settings.format;
  if (f.empty()) return Format::kPng;
  if (f != "png" && f != "webp" && f != "jpg" && f != "jpeg")
    throw UsageError("--format wants png, webp or jpg, not '" + f + "'");
  return format_for_name("photo." + f, settings);
}

const char* extension_of(Format format) {
  switch (format) {
    case Format::kWebp:
      return "webp";
    case Format::kJpeg:
      return "jpg";
    case Format::kPng:
      break;
  }
  return "png";
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace subject_cut
