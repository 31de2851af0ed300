/*
 * Saves a cut-out's alpha band to a temporary file beside the output and renames it into place;
 * start_imaging() must run first, since it starts libvips and sets the mode that write_mask_png()
 * gives the file.
 */
#include "tools/mask_png.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vips/vips8>

namespace subject_cut {

namespace {
mode_t file_mode = 0644;
}

bool start_imaging(const char* argv0) {
  // mkstemp makes 0600 files; the mask gets the mode a new file would get.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // A umask of 022 gives 0644, one of 077 gives 0600.
  file_mode = 0666 & ~mask;
  return VIPS_INIT(argv0) == 0;
}

std::string write_mask_png(const std::string& cutout, const std::string& output) {
  // In the output's own folder, so the rename stays within one file system; mkstemp fills in the
  // X's in place.
  std::string temp = output + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::string(std::strerror(errno)) + ": " + output;
  ::fchmod(fd, file_mode);
  ::close(fd);
  try {
    vips::VImage rgba = vips::VImage::new_from_file(
        cutout.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    if (rgba.bands() != 4) throw vips::VError("the cut-out has no alpha channel");
    rgba.extract_band(3).pngsave(
        temp.c_str(), vips::VImage::option()->set("compression", 6)->set("strip", true));
  } catch (const vips::VError& e) {
    ::unlink(temp.c_str());
    std::string message = e.what();
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
  }
  if (::rename(temp.c_str(), output.c_str()) != 0) {
    // Saved first, since unlink can overwrite errno.
    int error = errno;
    ::unlink(temp.c_str());
    return std::string(std::strerror(error)) + ": " + output;
  }
  return "";
}

}  // namespace subject_cut
