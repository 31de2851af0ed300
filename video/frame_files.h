#ifndef SUBJECT_WORKER_VIDEO_FRAME_FILES_H_
#define SUBJECT_WORKER_VIDEO_FRAME_FILES_H_

// The files through which frames go to the workers and masks come back: a private
// folder, and whole-file writes and reads whose errors say what went wrong.

#include <cstddef>
#include <cstdint>
#include <string>

namespace video {

// A private folder (mkdtemp gives mode 0700) under $TMPDIR, or /tmp, for the frame
// and mask files, removed with its contents when the object goes. Throws Error when
// it cannot be made.
class PrivateFolder {
 public:
  PrivateFolder();
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// "PATH: " and errno's message.
std::string system_message(const std::string& path);

// Writes a frame file (mode 0600) whole. Throws Error naming the folder, the one
// place the user can do something about ($TMPDIR).
void write_file(const std::string& path, const uint8_t* bytes, size_t size);

// Reads a mask file of exactly `size` bytes; a file of another length is an Error.
void read_file(const std::string& path, uint8_t* bytes, size_t size);

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_FRAME_FILES_H_
