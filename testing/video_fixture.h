#ifndef SUBJECT_WORKER_TESTING_VIDEO_FIXTURE_H_
#define SUBJECT_WORKER_TESTING_VIDEO_FIXTURE_H_

// Short clips made on the spot with the FFmpeg libraries from the setup photos, and
// a plain decoder that reads a result back without the code under test.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testing_video {

struct ClipSpec {
  int width = 321;  // odd on purpose: 4:2:0 codecs must cope
  int height = 241;
  // Frame durations in milliseconds; empty: 2 s at a variable rate (40, 40, 80 ms...).
  std::vector<int> durations_ms;
  bool video = true;
  bool audio = true;  // a sine tone (tone_sample()) as long as the video
  // FFmpeg's names of the muxer and the audio encoder: "mp4", "mov", "matroska",
  // "avi"...; "aac", "pcm_s16le", "flac", "libopus", "libvorbis"...
  std::string container = "mp4";
  std::string audio_codec = "aac";
  int audio_ms = -1;  // the tone's length; -1: as long as the video
  int rotation = 0;   // display rotation stored in the file, degrees clockwise
  // A still photo shaken by a few pixels per frame instead of the moving subject.
  bool shaken_still = false;
  int shake_pixels = 3;
  // When set, the pictures instead: frame `index` as RGB24 rows of width * 3 bytes,
  // written into `rgb` (already of that size).
  std::function<void(int64_t index, std::vector<uint8_t>& rgb)> picture;
};

// Writes a clip (by default an MP4: MPEG-4 video, AAC audio, the index at the front)
// to `path`. The moving clip is chelsea.png walking over grass.png, the still one
// astronaut.png. Throws std::runtime_error on failure.
void make_clip(const std::string& path, const ClipSpec& spec = {});

// The clips' sound: sample `i` of every channel, at 48 kHz (440 Hz at amplitude 0.2).
// PCM clips hold it rounded to 16 bits: std::lrint(tone_sample(i) * 32767).
constexpr int kToneRate = 48000;
float tone_sample(int64_t i);

// The shift (dx, dy) of frame `index` in a shaken still clip: the picture shows the
// photo's pixel (x + dx, y + dy) at (x, y).
void shake_of(int64_t index, int shake_pixels, int* dx, int* dy);

struct Decoded {
  std::string pixel_format;  // FFmpeg's name, e.g. "gray", "yuva420p"
  int width = 0;
  int height = 0;
  double pts = 0;              // seconds
  double duration = 0;         // seconds
  std::vector<uint8_t> luma;   // plane 0, packed rows (width * 4 bytes for RGBA)
  std::vector<uint8_t> alpha;  // plane 3 when there is one
  std::vector<uint8_t> bgra;   // with probe(path, true): the picture as BGRA rows
};

// A packet as it stands in the file: which stream, and its decoding time.
struct PacketTime {
  bool video = false;
  double dts = 0;  // seconds
};

struct Probe {
  std::vector<Decoded> frames;
  std::string video_codec;
  std::string audio_codec;  // "" when there is no audio stream
  double duration = 0;      // of the container, seconds
  std::vector<float> audio;  // the first channel, decoded, -1 to 1
  int audio_rate = 0;
  std::vector<PacketTime> packets;  // the video's and the audio's, in file order
};

// A lossless clip of known content, written without the code under test: FFV1 (RGB)
// in a QuickTime file, no audio. Frame i's stored pixel (x, y) is band_pixel(...):
// blue in four vertical bands, green in three horizontal bands, red counting the
// frames, so a swapped channel, a turned or mirrored picture and a lost or repeated
// frame all show in exact values.
struct BandsSpec {
  int width = 33;  // odd on purpose
  int height = 19;
  std::vector<int> durations_ms = {40, 40, 80, 40, 40, 80, 40, 120};
  int rotation = 0;  // display rotation stored in the file, degrees clockwise
  // When not empty: every frame stores this picture instead of the bands, width x
  // height BGRA pixels (the alpha byte is not stored; band_frame gives it as 255).
  std::vector<uint8_t> picture;
};

void make_bands_clip(const std::string& path, const BandsSpec& spec = {});

// The B, G, R, A bytes of stored pixel (x, y) of frame `index` in a bands clip of
// width x height.
std::array<uint8_t, 4> band_pixel(int x, int y, int64_t index, int width, int height);

// The whole upright BGRA picture of frame `index` as a reader should give it: the
// stored picture turned by `rotation` degrees clockwise (0, 90, 180 or 270).
std::vector<uint8_t> band_frame(const BandsSpec& spec, int64_t index);

// Decodes every frame of the first video stream. VP9 goes through libvpx, which is
// the decoder that reads the alpha channel. Throws std::runtime_error on failure.
// With `bgra`, each frame is also converted to BGRA here (bicubic, accurate
// rounding), independently of the reader under test; rotation is not applied.
Probe probe(const std::string& path, bool bgra = false);

}  // namespace testing_video

#endif  // SUBJECT_WORKER_TESTING_VIDEO_FIXTURE_H_
