/*
 * Builds an output under a temporary name in the target's own folder and moves it into place with
 * one rename. The constructor creates the file or folder and records its name in path_; the caller
 * writes there, then calls commit(). Until commit() succeeds, committed_ stays false and the
 * destructor deletes the temporary, so leaving early discards the work.
 */
#include "client/staged_output.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "client/file_descriptor.h"

namespace subject_worker {
namespace {

namespace fs = std::filesystem;

mode_t read_umask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  // Stays in force when the status file cannot be opened or has no Umask line; a new file then
  // gets 0666 & ~022 = 0644.
  unsigned mask = 022;
  if (status != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    std::fclose(status);
  }
  return static_cast<mode_t>(mask & 0777);
}

mode_t umask_once() {
  static const mode_t mask = read_umask();
  return mask;
}

StagedOutput::Failure failure(const std::string& target, const std::string& what,
                              int error) {
  return StagedOutput::Failure(target + ": " + what + " (" + std::strerror(error) + ")");
}

}  // namespace

mode_t new_file_mode() { return 0666 & ~umask_once(); }
mode_t new_folder_mode() { return 0777 & ~umask_once(); }

StagedOutput::StagedOutput(const std::string& target, Kind kind)
    : target_(target), kind_(kind) {
  // A trailing slash names the same place: "frames/" is the folder "frames".
  std::string place = target;
  while (place.size() > 1 && place.back() == '/') place.pop_back();
  fs::path where(place);
  std::string parent = where.parent_path().string();
  std::string name = where.filename().string();
  if (parent.empty()) parent = ".";
  if (name.empty() || name == "." || name == "..") name = "out";
  // A name near the file system's limit leaves no room for the suffix; the temporary
  // takes a shorter one.
  if (name.size() > 200) name.resize(200);
  // mkdtemp and mkstemp overwrite the six X's in place, so afterwards `pattern` holds the real
  // name. They create with modes 0700 and 0600, hence the chmod calls that follow.
  std::string pattern = parent + "/." + name + ".part-XXXXXX";
  if (kind == Kind::kFolder) {
    if (::mkdtemp(pattern.data()) == nullptr)
      throw failure(target, "cannot write there", errno);
    ::chmod(pattern.c_str(), new_folder_mode());
  } else {
    const FileDescriptor fd(::mkstemp(pattern.data()));
    if (!fd) throw failure(target, "cannot write there", errno);
    ::fchmod(fd.get(), new_file_mode());
  }
  path_ = pattern;
  place_ = place;
}

StagedOutput::~StagedOutput() {
  if (committed_) return;
  std::error_code ignored;
  // This overload reports a failed removal through `ignored` instead of throwing out of a
  // destructor.
  fs::remove_all(path_, ignored);
}

std::string StagedOutput::naming_target(std::string message) const {
  if (path_.empty()) return message;
  // Searching on from behind the inserted text keeps a target that itself contains the temporary
  // name from being replaced again without end.
  for (size_t at = message.find(path_); at != std::string::npos;
       at = message.find(path_, at + target_.size())) {
    message.replace(at, path_.size(), target_);
  }
  return message;
}

void StagedOutput::commit() {
  // An empty folder at the target gives way to the new one; rmdir refuses any other.
  if (kind_ == Kind::kFolder) ::rmdir(place_.c_str());
  if (::rename(path_.c_str(), place_.c_str()) != 0)
    throw failure(target_, "cannot put the output in place", errno);
  committed_ = true;
}

}  // namespace subject_worker
