#include "tools/tally.h"

#include <string>

#include "tools/progress.h"

namespace subject_cut {

std::string summary(const Tally& t, const char* what, double seconds, bool interrupted,
                    bool resumable) {
  std::string line = interrupted ? "Interrupted: " : "";
  line += std::to_string(t.done) + " " + what;
  if (t.already_done > 0) line += ", " + std::to_string(t.already_done) + " already done";
  line += ", " + std::to_string(t.no_subject) + " with no subject, " +
          std::to_string(t.failed) + " failed";
  if (t.skipped > 0) line += ", " + std::to_string(t.skipped) + " skipped (not pictures)";
  if (interrupted && resumable)
    line += ", " + std::to_string(t.not_started) + " not done";
  line += " in " + clock_text(seconds) + ".";
  if (interrupted && resumable) line += " Run again with --skip-existing to go on.";
  return line;
}

}  // namespace subject_cut
