#ifndef SUBJECT_WORKER_VIDEO_FRAME_FILES_H_
#define SUBJECT_WORKER_VIDEO_FRAME_FILES_H_

// The pipeline's frame and mask files (client/host_files.h), with the video library's
// error type and the words its users see.

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/host_files.h"

namespace video {

// A private folder (mode 0700) under $TMPDIR, or /tmp, for the frame and mask files,
// removed with its contents when the object goes. Throws Error when it cannot be made.
class PrivateFolder {
 public:
  PrivateFolder();
  const std::string& path() const { return folder_.path(); }

 private:
  subject_worker::PrivateFolder folder_;
};

// Writes a frame file (mode 0600) whole. Throws Error naming the folder, the one
// place the user can do something about ($TMPDIR).
void write_file(const std::string& path, const uint8_t* bytes, size_t size);

// Reads a mask file of exactly `size` bytes; a file of another length is an Error.
void read_file(const std::string& path, uint8_t* bytes, size_t size);

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_FRAME_FILES_H_
