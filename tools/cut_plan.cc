#include "tools/cut_plan.h"

#include <sys/stat.h>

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

bool is_folder(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool ends_with_slash(const std::string& path) {
  return !path.empty() && path.back() == '/';
}

// `name` with its extension replaced by ".png".
std::string png_name(const fs::path& name) {
  fs::path out = name;
  out.replace_extension(".png");
  return out.string();
}

class Planner {
 public:
  explicit Planner(const Settings& settings) : settings_(settings) {}

  Plan run() {
    if (!settings_.frame.empty()) return frame_plan();
    if (settings_.inputs.empty()) throw UsageError("no pictures given");
    if (settings_.output.empty()) throw UsageError("no output given (-o PATH)");

    // Every question to the file system takes an error_code: a link that points to
    // itself or a name too long is a refusal of that input, never an exception.
    bool any_folder =
        std::any_of(settings_.inputs.begin(), settings_.inputs.end(),
                    [](const std::string& p) { return is_folder(p); });
    const bool output_is_folder = is_folder(settings_.output);
    bool to_folder = settings_.inputs.size() > 1 || any_folder ||
                     ends_with_slash(settings_.output) || output_is_folder;
    std::error_code error;
    if (to_folder && !output_is_folder &&
        fs::symlink_status(settings_.output, error).type() != fs::file_type::not_found &&
        !error)
      throw UsageError("-o " + settings_.output +
                       " is a file; several pictures need a folder");
    output_folder_ = file_id(settings_.output);

    for (const std::string& input : settings_.inputs) {
      const fs::file_status status = fs::status(input, error);
      if (error || status.type() == fs::file_type::not_found) {
        plan_.refused.push_back({input, error ? error.message() : std::strerror(ENOENT)});
      } else if (!to_folder) {
        add(input, settings_.output);
      } else if (fs::is_directory(status)) {
        walk(input);
      } else {
        add(input,
            (fs::path(settings_.output) / png_name(fs::path(input).filename())).string());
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
    add(settings_.frame, settings_.output, Kind::kFrame);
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
      if (is_hidden(path) ||
          (folder && same_file(file_id(path.string()), output_folder_))) {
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
      add(path.string(), (fs::path(settings_.output) / png_name(relative)).string());
    }
  }

  void add(const std::string& input, const std::string& output,
           Kind kind = Kind::kPhoto) {
    std::string key = fs::path(output).lexically_normal().string();
    auto [first, fresh] = outputs_.emplace(key, input);
    FileId out = file_id(output);
    if (!fresh) {
      plan_.refused.push_back({input, "same output as " + first->second + ": " + output});
    } else if (same_file(out, file_id(input))) {
      plan_.refused.push_back(
          {input, "the output would replace the input; choose another -o"});
    } else if (out.exists && !settings_.force) {
      plan_.refused.push_back({input, output + " exists; --force replaces it"});
    } else {
      plan_.tasks.push_back({kind, input, output});
    }
  }

  const Settings& settings_;
  Plan plan_;
  FileId output_folder_;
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

}  // namespace subject_cut
