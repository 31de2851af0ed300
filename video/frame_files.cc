/*
 * Wraps the worker's temporary-file functions for the video code, turning the error numbers they
 * return into Error exceptions that name the path concerned.
 */
#include "video/frame_files.h"

#include <cstring>
#include <filesystem>

#include "video/frame.h"

namespace video {

PrivateFolder::PrivateFolder() {
  // A result other than 0 is an errno value, which strerror puts into words.
  if (const int error = folder_.make(subject_worker::temporary_root(), "subject-cut-"))
    throw Error("cannot make a temporary folder: " + folder_.pattern() + ": " +
                std::strerror(error));
}

void write_file(const std::string& path, const uint8_t* bytes, size_t size) {
  if (const int error = subject_worker::write_frame_file(path, bytes, size)) {
    throw Error("cannot write a frame into the temporary folder " +
                std::filesystem::path(path).parent_path().string() + " (" +
                std::strerror(error) + ")");
  }
}

void read_file(const std::string& path, uint8_t* bytes, size_t size) {
  const subject_worker::MaskFileRead read =
      subject_worker::read_mask_file(path, bytes, size);
  if (read.error != 0) throw Error(path + ": " + std::strerror(read.error));
  // A file of another length does not fit this frame: where 2073600 bytes are expected, 921600 are
  // refused rather than used as a partial mask.
  if (read.size != size) {
    throw Error(path + ": the mask file has " + std::to_string(read.size) +
                " bytes, not " + std::to_string(size));
  }
}

}  // namespace video
