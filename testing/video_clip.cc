// The video fixture from a shell, for tests that run outside GoogleTest
// (install_test.sh):
//   video_clip make PATH FRAMES   writes a clip of FRAMES frames of 40 ms (321x241,
//                                 the moving subject, AAC audio)
//   video_clip count PATH         prints the video stream's codec and its frame count

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "testing/video_fixture.h"

int main(int argc, char** argv) {
  try {
    if (argc == 4 && !std::strcmp(argv[1], "make")) {
      testing_video::ClipSpec spec;
      spec.durations_ms.assign(std::atoi(argv[3]), 40);
      testing_video::make_clip(argv[2], spec);
      return 0;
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
  std::fprintf(stderr, "usage: video_clip make PATH FRAMES | count PATH\n");
  return 2;
}
