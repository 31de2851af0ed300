#include "tools/command_line.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/printable.h"

namespace subject_cut {
namespace {

constexpr char kUsage[] = R"(Usage: subject-cut [OPTIONS] PICTURE|FOLDER... -o OUTPUT
       subject-cut [OPTIONS] VIDEO -o OUTPUT.mkv|.mp4|.webm
       subject-cut [OPTIONS] VIDEO --frames FOLDER
       subject-cut [OPTIONS] --watch FOLDER -o OUTPUT_FOLDER
       subject-cut --frame FRAME --size WxH -o MASK

Cuts the subject out of each photo; the background becomes transparent, or a colour
with --bg. Photos: JPEG, PNG, WebP, GIF, TIFF, HEIC/HEIF and AVIF.

  subject-cut photo.jpg -o photo.png      one photo
  subject-cut photo.jpg -o photo.webp     lossless WebP with transparency
  subject-cut photo.jpg --bg white -o photo.jpg   over white, as a JPEG
  subject-cut photos/ -o cutouts/         a folder, recursively; cutouts/ keeps the
                                          folder's relative paths, every output NAME.png
  subject-cut a.jpg b.heic -o cutouts/    several photos into one folder
  subject-cut - -o - < in.jpg > out.png   standard input to standard output

The output's extension gives its format: .png (or none), .webp, or .jpg/.jpeg (which
needs --bg, having no transparency). For a folder, --format picks it.

A video (one local file: MP4, MOV, MKV, WebM, AVI, MPEG-TS/PS, FLV, Ogg, WMV, Y4M...;
no playlists or URLs; frames up to 8192x8192) is masked frame by frame; the output
keeps its frames, their times, and its audio:
  subject-cut clip.mp4 -o matte.mkv       a greyscale matte, lossless (FFV1; above
                                          1080p H.264 at qp 0, in less memory)
  subject-cut clip.mp4 -o matte.mp4       a greyscale matte, H.264
  subject-cut clip.mp4 -o cutout.webm     the subject over a transparent background
                                          (VP9 with alpha; --matte for a matte)
  subject-cut clip.mp4 --bg green -o s.mp4  the subject over a colour (also .mkv, .webm)
  subject-cut clip.mp4 --frames cutouts/  one cut-out PNG per frame (folder created)

Options:
  -o, --output PATH  the file to write, or the folder for several photos (created if
                     it does not exist); - writes one photo to standard output
  -m, --mask         write the mask instead of the cut-out: greyscale, white for the
                     subject and black for the background
  -f, --force        replace outputs that already exist (an input is never replaced)
  -s, --skip-existing  leave outputs that already exist and count them as done, so
                     that a rerun resumes where the last one stopped
      --bg COLOR     put the subject over COLOR (#rrggbb, #rgb, white, black, grey,
                     red, green, blue...) instead of transparency
      --format FMT   png, webp or jpg: the format of the outputs in a folder, or of -o -
      --mask-threshold T  a harder mask: alpha up to T becomes 0, from 255-T on 255,
                     linear between (1..127; default 0, the model's mask as it is)
      --mask-feather PX  a softer edge: the mask blurred inward over about PX pixels
  -j, --jobs N       run N workers side by side (default: one per two processor cores)
      --watch DIR    cut every picture written into DIR (not its subfolders) into the
                     -o folder, until interrupted; a picture written again replaces
                     its output when that is older than it
      --frame FILE   a raw video frame, 4 bytes a pixel in B, G, R, A order, rows packed;
                     writes its mask as raw bytes, one a pixel (0 background .. 255 subject)
      --size WxH     the frame's width and height in pixels, for example 1280x720
      --worker PATH  the subject-worker to run (default: the one installed with it)
      --frames DIR   for a video: one cut-out PNG per frame in DIR (new or empty)
      --matte        for a video: a greyscale matte also in .webm
      --smooth       for a video: steadier masks; the camera's motion is followed and
                     each pixel takes the middle of its values in three frames
      --every-frame  for a video: the model on every frame (slower); by default it runs
                     on keyframes (scene cuts, fast moves, at least every 4th frame)
                     and the mask follows the motion in between
  -h, --help         show this help
  -V, --version      show the version

Outputs are checked before any work starts. In folders, files whose names do not end
in a picture extension are skipped with a note. On a terminal a progress bar is shown;
otherwise one line per file. Errors go to stderr, each naming its file. A summary ends
the run, also an interrupted one.

Exit status:
  0  every photo was cut out (or was already done, with --skip-existing)
  1  at least one photo failed or had no subject. A photo in which no subject is
     found counts as not done: nothing is written for it. (A frame with no subject
     is done: its mask is all zeros.)
  2  the command line was wrong, or an output was refused before any work (it
     exists without --force or --skip-existing, or would replace its input):
     nothing was done
  130 interrupted (Ctrl-C); the summary so far is printed
)";

// `what`: "a number of workers", "a threshold" ...
int number(const char* option, const char* what, const char* text, int low, int high) {
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || n < low || n > high)
    usage_error(std::string(option) + " wants " + what + " from " + std::to_string(low) +
                " to " + std::to_string(high) + ", not '" + text + "'");
  return static_cast<int>(n);
}

}  // namespace

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "subject-cut: %s\nTry 'subject-cut --help'.\n",
               printable(message).c_str());
  std::exit(2);
}

Arguments parse(int argc, char** argv) {
  enum {
    kFrame = 256, kSize, kWorker, kFrames, kMatte, kSmooth, kBackground, kFormat,
    kThreshold, kFeather, kWatch, kEveryFrame
  };
  static const option kOptions[] = {{"output", required_argument, nullptr, 'o'},
                                    {"mask", no_argument, nullptr, 'm'},
                                    {"force", no_argument, nullptr, 'f'},
                                    {"skip-existing", no_argument, nullptr, 's'},
                                    {"jobs", required_argument, nullptr, 'j'},
                                    {"bg", required_argument, nullptr, kBackground},
                                    {"format", required_argument, nullptr, kFormat},
                                    {"mask-threshold", required_argument, nullptr,
                                     kThreshold},
                                    {"mask-feather", required_argument, nullptr, kFeather},
                                    {"watch", required_argument, nullptr, kWatch},
                                    {"frame", required_argument, nullptr, kFrame},
                                    {"size", required_argument, nullptr, kSize},
                                    {"worker", required_argument, nullptr, kWorker},
                                    {"frames", required_argument, nullptr, kFrames},
                                    {"matte", no_argument, nullptr, kMatte},
                                    {"smooth", no_argument, nullptr, kSmooth},
                                    {"every-frame", no_argument, nullptr, kEveryFrame},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  Arguments args;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":o:mfsj:hV", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'o':
        args.settings.output = optarg;
        break;
      case 'm':
        args.settings.mask = true;
        break;
      case 'f':
        args.settings.force = true;
        break;
      case 's':
        args.settings.skip_existing = true;
        break;
      case 'j':
        args.jobs = number("-j", "a number of workers", optarg, 1, 64);
        break;
      case kBackground:
        try {
          args.look.background = parse_colour(optarg);
        } catch (const UsageError& e) {
          usage_error(e.what());
        }
        args.settings.background = true;
        break;
      case kFormat:
        args.settings.format = optarg;
        if (args.settings.format == "jpeg") args.settings.format = "jpg";
        break;
      case kThreshold:
        args.look.refine.threshold = number("--mask-threshold", "a level", optarg, 0, 127);
        break;
      case kFeather:
        args.look.refine.feather = number("--mask-feather", "a number of pixels", optarg, 0, 1000);
        break;
      case kWatch:
        args.watch = optarg;
        break;
      case kFrame:
        args.settings.frame = optarg;
        break;
      case kSize:
        try {
          parse_size(optarg, &args.settings.frame_width, &args.settings.frame_height);
        } catch (const UsageError& e) {
          usage_error(e.what());
        }
        break;
      case kWorker:
        args.worker = optarg;
        break;
      case kFrames:
        args.video.cut.frames_dir = optarg;
        break;
      case kMatte:
        args.video.cut.matte = true;
        break;
      case kSmooth:
        args.video.cut.smooth = true;
        break;
      case kEveryFrame:
        args.video.cut.every_frame = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        std::exit(0);
      case 'V':
        std::printf("subject-cut %s\n", SW_VERSION);
        std::exit(0);
      case ':':
        usage_error(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        usage_error(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  for (int i = optind; i < argc; ++i) args.settings.inputs.push_back(argv[i]);
  args.look.mask = args.settings.mask;
  return args;
}

bool is_video_command(const Arguments& args) {
  const std::vector<std::string>& inputs = args.settings.inputs;
  return !args.video.cut.frames_dir.empty() ||
         (inputs.size() == 1 && is_video_name(inputs[0]) && args.settings.frame.empty());
}

void refuse_mixed_videos(const Arguments& args) {
  const std::vector<std::string>& inputs = args.settings.inputs;
  if (inputs.size() < 2 || !args.settings.frame.empty()) return;
  for (const std::string& input : inputs) {
    if (is_video_name(input))
      usage_error("one video at a time, and no other input with it: " + input);
  }
}

VideoSettings video_settings(const Arguments& args) {
  const Settings& s = args.settings;
  VideoSettings video = args.video;
  if (s.inputs.size() != 1) usage_error("one video at a time");
  if (s.mask)
    usage_error("--mask is for photos; a video gets a matte from -o NAME.mkv or .mp4");
  if (!s.frame.empty()) usage_error("--frame is for raw frames, not with a video");
  if (video.cut.frames_dir.empty() == s.output.empty())
    usage_error("name the output video with -o, or a folder for frames with --frames");
  if (s.skip_existing) usage_error("--skip-existing is for photos");
  if (!s.format.empty()) usage_error("--format is for photos; a video's name gives its format");
  if (s.inputs[0] == "-" || s.output == "-")
    usage_error("a video is read from a file and written to one, not through a pipe");
  if (args.look.background >= 0 && video.cut.matte)
    usage_error("--bg fills the background of a colour video; a matte has none");
  video.cut.input = s.inputs[0];
  video.cut.output = s.output;
  video.cut.mask_threshold = args.look.refine.threshold;
  video.cut.mask_feather = args.look.refine.feather;
  video.cut.background = args.look.background;
  video.force = s.force;
  video.jobs = args.jobs;
  return video;
}

}  // namespace subject_cut
