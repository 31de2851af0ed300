// subject-cut's command line: its options read into Arguments, the help text, and the
// checks that turn a wrong command line away with status 2 before any work starts.

#ifndef SUBJECT_WORKER_TOOLS_COMMAND_LINE_H_
#define SUBJECT_WORKER_TOOLS_COMMAND_LINE_H_

#include <string>

#include "tools/cut_plan.h"
#include "tools/output_file.h"
#include "tools/video_command.h"

namespace subject_cut {

struct Arguments {
  Settings settings;
  int jobs = 0;
  std::string worker;
  std::string watch;  // --watch
  Look look;
  VideoSettings video;  // --frames, --matte, --smooth
};

// Prints "subject-cut: MESSAGE" and a hint to stderr and exits with status 2.
[[noreturn]] void usage_error(const std::string& message);

// Reads the options and inputs. --help and --version print and exit with status 0; a
// wrong option or value exits through usage_error().
Arguments parse(int argc, char** argv);

// Whether the command line asks for a video to be cut (by --frames, or by one input
// named as a video).
bool is_video_command(const Arguments& args);

// A video is cut on its own: several inputs among which a video would be taken for
// photos into a folder. Exits with status 2 before any work.
void refuse_mixed_videos(const Arguments& args);

// The video form of the command line, checked; exits with status 2 when it is wrong.
VideoSettings video_settings(const Arguments& args);

}  // namespace subject_cut

#endif  // SUBJECT_WORKER_TOOLS_COMMAND_LINE_H_
