// The video fixture from a shell, for tests that run outside GoogleTest
// (install_test.sh):
//   video_clip make PATH FRAMES [WxH [DEGREES]]  writes a clip of FRAMES frames of 40 ms
//                                 (321x241 unless given, the moving subject, AAC audio),
//                                 stored as WxH and shown turned by DEGREES clockwise
//                                 (as a phone stores a portrait video: 90)
//   video_clip count PATH         prints the video stream's codec and its frame count
//   video_clip cutout CUT PHOTO   checks that the PNG CUT is a cut-out of the RGB PNG
//                                 PHOTO: its size, the photo's colours where alpha is
//                                 not 0 and 0 where it is, some kept and some cleared

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "testing/video_fixture.h"

int main(int argc, char** argv) {
  try {
    if (argc >= 4 && argc <= 6 && !std::strcmp(argv[1], "make")) {
      testing_video::ClipSpec spec;
      spec.durations_ms.assign(std::atoi(argv[3]), 40);
      if (argc >= 5 && std::sscanf(argv[4], "%dx%d", &spec.width, &spec.height) != 2)
        throw std::runtime_error("the size is WxH");
      if (argc == 6) spec.rotation = std::atoi(argv[5]);
      testing_video::make_clip(argv[2], spec);
      return 0;
    }
    if (argc == 4 && !std::strcmp(argv[1], "cutout")) {
      const testing_video::Probe cut = testing_video::probe(argv[2]);
      const testing_video::Probe photo = testing_video::probe(argv[3]);
      if (cut.frames.size() != 1 || photo.frames.size() != 1) throw std::runtime_error("not pictures");
      const testing_video::Decoded& c = cut.frames[0];
      const testing_video::Decoded& p = photo.frames[0];
      if (c.pixel_format != "rgba" || p.pixel_format != "rgb24" || c.width != p.width ||
          c.height != p.height) {
        std::fprintf(stderr, "video_clip: %s is %s %dx%d, %s is %s %dx%d\n", argv[2],
                     c.pixel_format.c_str(), c.width, c.height, argv[3],
                     p.pixel_format.c_str(), p.width, p.height);
        return 1;
      }
      const size_t n = static_cast<size_t>(c.width) * c.height;
      size_t kept = 0, clear = 0, wrong = 0;
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* a = &c.luma[i * 4];
        const uint8_t* b = &p.luma[i * 3];
        kept += a[3] >= 128;
        clear += a[3] == 0;
        wrong += a[3] == 0 ? (a[0] | a[1] | a[2]) != 0
                           : a[0] != b[0] || a[1] != b[1] || a[2] != b[2];
      }
      std::printf("%zu wrong, %zu kept, %zu clear of %zu\n", wrong, kept, clear, n);
      return wrong == 0 && kept * 100 >= n && clear * 10 >= n ? 0 : 1;
    }
    if (argc == 3 && !std::strcmp(argv[1], "count")) {
      const testing_video::Probe probe = testing_video::probe(argv[2]);
      std::printf("%s %zu\n", probe.video_codec.c_str(), probe.frames.size());
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "video_clip: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: video_clip make PATH FRAMES [WxH [DEGREES]] | count PATH | cutout CUT PHOTO\n");
  return 2;
}
