#ifndef SUBJECT_WORKER_CLIENT_STAGED_OUTPUT_H_
#define SUBJECT_WORKER_CLIENT_STAGED_OUTPUT_H_

// The host side's one way to put an output in place: it is made under a hidden
// temporary name beside the target (so that the rename stays on one file system),
// written, and renamed onto the target only when complete. A reader holding the old
// file keeps it whole, and a failure part-way leaves the target as it was. Not
// installed: shared by the client library's users inside this project.

#include <sys/types.h>

#include <stdexcept>
#include <string>

namespace subject_worker {

// The permission bits that a new file (0666) or folder (0777) gets under this
// process's umask. The umask is read once from /proc/self/status rather than set and
// restored, which another thread of a host could see between the two calls.
mode_t new_file_mode();
mode_t new_folder_mode();

// An output being made. Throws StagedOutput::Failure, whose message names the target
// as the user gave it, never the temporary name.
class StagedOutput {
 public:
  class Failure : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  enum class Kind { kFile, kFolder };

  // Makes `.NAME.part-XXXXXX` beside `target`: an empty file, or an empty folder, with
  // the mode that the umask gives a new one. Throws Failure when it cannot be made
  // ("out.png: cannot write there (Permission denied)").
  explicit StagedOutput(const std::string& target, Kind kind = Kind::kFile);
  // Removes the temporary file or folder, with what it holds, unless commit() ran.
  ~StagedOutput();
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  // Where to write. REQUIRES: commit() has not run.
  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }

  // `message` with every mention of the temporary name replaced by the target's, for
  // errors that come from code writing to path().
  std::string naming_target(std::string message) const;

  // Renames the temporary onto the target. A folder takes the place of an empty
  // folder only. Throws Failure ("out.png: cannot put the output in place (...)").
  void commit();

 private:
  std::string target_;
  std::string place_;  // the target without trailing slashes
  std::string path_;
  Kind kind_;
  bool committed_ = false;
};

}  // namespace subject_worker

#endif  // SUBJECT_WORKER_CLIENT_STAGED_OUTPUT_H_
