#ifndef SUBJECT_WORKER_CLIENT_HOST_FILES_H_
#define SUBJECT_WORKER_CLIENT_HOST_FILES_H_

// The host side's one way for each file chore: its private temporary folder, whole
// writes and reads, and the frame and mask files through which a frame goes to the
// worker's mask job and its mask comes back. Not installed: shared by the client
// library's users inside this project. Failures come back as errno's value, so that
// each program words them for its own users.

#include <cstddef>
#include <cstdint>
#include <string>

namespace subject_worker {

// $TMPDIR, or /tmp when it is unset or empty.
std::string temporary_root();

// Makes `parent`/`stem`XXXXXX, a folder of this process's own (mkdtemp chooses the six
// characters and gives it mode 0700), and sets `path` to it. Returns 0 or errno's
// value; `path` is then the pattern tried, for a message.
int make_private_folder(const std::string& parent, const std::string& stem,
                        std::string& path);

// A folder of this process's own (mkdtemp gives mode 0700), removed with what it holds
// when the object goes. Move-only; empty until make() succeeded.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  ~PrivateFolder();
  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // make_private_folder(parent, stem). Returns 0 or errno's value; the pattern it tried
  // is pattern(). REQUIRES: none made yet.
  int make(const std::string& parent, const std::string& stem);

  // The folder, or "" when none was made.
  const std::string& path() const { return path_; }
  // The name tried last, for a message when make() failed.
  const std::string& pattern() const { return pattern_; }

  // Removes the folder and what it holds now.
  void remove() noexcept;

 private:
  std::string path_;
  std::string pattern_;
};

// Writes all `size` bytes to `fd`, going on after EINTR. Returns 0 or errno's value
// (ENOSPC for a write that made no progress).
int write_whole(int fd, const void* bytes, size_t size);

// Reads the whole file at `path` into `bytes` (appended). Returns 0 or errno's value.
int read_whole_file(const std::string& path, std::string& bytes);

// Writes a frame file whole: made anew (mode 0600), written, closed. Returns 0 or
// errno's value; a full disk can show only at the close.
int write_frame_file(const std::string& path, const std::uint8_t* bytes, size_t size);

// What read_mask_file found.
struct MaskFileRead {
  int error = 0;           // errno's value when the file could not be read, else 0
  std::uint64_t size = 0;  // the file's length when error is 0
};

// Reads the mask file at `path` into `bytes` when it holds exactly `size` bytes; a file
// of another length leaves `bytes` undefined and says its length.
MaskFileRead read_mask_file(const std::string& path, std::uint8_t* bytes, size_t size);

}  // namespace subject_worker

#endif  // SUBJECT_WORKER_CLIENT_HOST_FILES_H_
