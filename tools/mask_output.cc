/*
 * Saves a cut-out's alpha band as a greyscale PNG at a staged path, commits it to the output name
 * once the save has succeeded, and returns failures as text.
 */
#include "tools/mask_output.h"

#include <vips/vips8>

#include <memory>

#include "client/staged_output.h"

namespace subject_cut {

bool start_imaging(const char* argv0) { return VIPS_INIT(argv0) == 0; }

std::string write_mask_png(const std::string& cutout, const std::string& output) {
  std::unique_ptr<subject_worker::StagedOutput> staged;
  try {
    staged = std::make_unique<subject_worker::StagedOutput>(output);
    vips::VImage rgba = vips::VImage::new_from_file(
        cutout.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    // Band 3, the alpha, exists only with a fourth band.
    if (rgba.bands() != 4) throw vips::VError("the cut-out has no alpha channel");
    // The saver makes its file anew, with the mode a new file gets.
    rgba.extract_band(3).pngsave(
        staged->path().c_str(),
        vips::VImage::option()->set("compression", 6)->set("strip", true));
    staged->commit();
  } catch (const subject_worker::StagedOutput::Failure& e) {
    return e.what();
  } catch (const vips::VError& e) {
    // Errors name the output, not the working files beside it.
    std::string message = staged ? staged->naming_target(e.what()) : e.what();
    while (!message.empty() && message.back() == '\n') message.pop_back();
    // The search resumes after the inserted name: with cutout "a.png" and output "out/a.png", a
    // match at 0 continues at 9, or the loop would keep finding its own replacement.
    for (size_t at = message.find(cutout); at != std::string::npos;
         at = message.find(cutout, at + output.size())) {
      message.replace(at, cutout.size(), output);
    }
    return message;
  }
  return "";
}

}  // namespace subject_cut
