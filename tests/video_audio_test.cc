// The input's sound in every output: copied where the container holds it as it is,
// transcoded to the container's usual codec where it does not (AAC for MP4, Opus for
// WebM), and handed on by duration as it is read, so that a clip whose video pauses or
// ends long before its sound keeps all of it without holding it all in memory. The
// clips' sound is a known tone (testing/video_fixture.h), checked sample for sample
// where the codec is lossless.

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/video_fixture.h"
#include "testing/video_suite.h"
#include "video/pipeline.h"
#include "video/writer.h"

namespace {

using ::testing::HasSubstr;
using testing_video::ClipSpec;
using testing_video::GreenMasker;
using testing_video::probe;

class VideoAudioTest : public testing_video::ClipTest {
 protected:
  // Cuts `input` into `output` with the stand-in worker.
  video::CutResult cut(const std::string& input, const std::string& output) {
    GreenMasker masker;
    video::CutOptions options;
    options.input = input;
    options.output = dir_.file(output);
    return video::run_pipeline(options, {&masker});
  }
};

// The decoded first channel is the tone: every sample where the codec is lossless;
// otherwise its loudness and its pitch (zero crossings) in the middle, away from the
// encoder's start and end.
void expect_tone(const testing_video::Probe& out, double seconds, bool lossless) {
  ASSERT_GT(out.audio_rate, 0);
  const std::vector<float>& a = out.audio;
  EXPECT_NEAR(a.size() / double(out.audio_rate), seconds, lossless ? 0 : 0.03);
  if (lossless) {
    ASSERT_EQ(out.audio_rate, testing_video::kToneRate);
    for (size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(std::lrint(a[i] * 32767), std::lrint(testing_video::tone_sample(i) * 32767))
          << "sample " << i;
    }
    return;
  }
  const size_t from = a.size() / 4, to = a.size() * 3 / 4;
  double power = 0;
  int crossings = 0;
  for (size_t i = from; i < to; ++i) {
    power += a[i] * double(a[i]);
    crossings += (a[i] < 0) != (a[i + 1] < 0);
  }
  const double span = (to - from) / double(out.audio_rate);
  EXPECT_NEAR(std::sqrt(power / (to - from)), 0.2 / std::sqrt(2.0), 0.015);
  EXPECT_NEAR(crossings / span / 2, 440, 8);
}

// `in` as Matroska with its audio given twice, the copies tagged "eng" and "fra".
void with_two_audio_tracks(const std::string& in, const std::string& out) {
  AVFormatContext* input = nullptr;
  ASSERT_EQ(avformat_open_input(&input, in.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
  AVFormatContext* output = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&output, nullptr, "matroska", out.c_str()), 0);
  std::vector<std::vector<AVStream*>> copies(input->nb_streams);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const bool audio = input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    for (const char* language : {"eng", "fra"}) {
      AVStream* s = avformat_new_stream(output, nullptr);
      ASSERT_NE(s, nullptr);
      ASSERT_GE(avcodec_parameters_copy(s->codecpar, input->streams[i]->codecpar), 0);
      s->codecpar->codec_tag = 0;
      s->time_base = input->streams[i]->time_base;
      copies[i].push_back(s);
      if (!audio) break;
      av_dict_set(&s->metadata, "language", language, 0);
    }
  }
  ASSERT_GE(avio_open(&output->pb, out.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(output, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(input, packet) >= 0) {
    for (AVStream* s : copies[packet->stream_index]) {
      AVPacket* copy = av_packet_clone(packet);
      av_packet_rescale_ts(copy, input->streams[packet->stream_index]->time_base,
                           s->time_base);
      copy->stream_index = s->index;
      copy->pos = -1;
      ASSERT_GE(av_interleaved_write_frame(output, copy), 0);
      av_packet_free(&copy);
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  ASSERT_GE(av_write_trailer(output), 0);
  avio_closep(&output->pb);
  avformat_free_context(output);
  avformat_close_input(&input);
}

// Of two audio tracks one is read; the note says which, and that the other is not in
// the output.
TEST_F(VideoAudioTest, AudioTracksLeftOutAreNamed) {
  ClipSpec spec;
  spec.width = 64;
  spec.height = 48;
  spec.durations_ms.assign(20, 40);
  spec.container = "matroska";
  spec.audio_codec = "flac";
  testing_video::make_clip(dir_.file("in-one.mkv"), spec);
  with_two_audio_tracks(dir_.file("in-one.mkv"), dir_.file("in-two.mkv"));
  struct Case {
    const char* output;
    const char* note;
  } cases[] = {
      {"two.mkv",
       "the input has 2 audio tracks; the output keeps track 1 (flac, eng) only"},
      {"two.mp4",
       "the audio (flac) is transcoded to AAC: MP4 cannot hold it as it is; the input "
       "has "
       "2 audio tracks; the output keeps track 1 (flac, eng) only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const video::CutResult result = cut(dir_.file("in-two.mkv"), c.output);
    EXPECT_EQ(result.audio_note, c.note);
    EXPECT_EQ(probe(dir_.file(c.output)).frames.size(), 20u);
  }
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(VideoAudioTest, EveryOutputKeepsTheSoundInACodecItsContainerHolds) {
  struct Input {
    const char* encoder;
    const char* container;
    const char* extension;
    const char* codec;  // FFmpeg's name of what the input holds
    bool lossless;
  } inputs[] = {
      {"pcm_s16le", "mov", "mov", "pcm_s16le", true},
      {"flac", "matroska", "mkv", "flac", true},
      {"libopus", "matroska", "mkv", "opus", false},
      {"libvorbis", "matroska", "mkv", "vorbis", false},
  };
  struct Case {
    const char* input;   // its codec
    const char* output;  // extension
    const char* codec;   // of the output's audio
    const char* note;    // "" when the audio is copied as it is
  } cases[] = {
      {"pcm_s16le", "mkv", "pcm_s16le", ""},
      {"pcm_s16le", "mp4", "aac", "the audio (pcm_s16le) is transcoded to AAC: MP4 cannot"},
      {"pcm_s16le", "webm", "opus", "the audio (pcm_s16le) is transcoded to Opus: WebM"},
      {"flac", "mkv", "flac", ""},
      {"flac", "mp4", "aac", "the audio (flac) is transcoded to AAC: MP4 cannot"},
      {"flac", "webm", "opus", "the audio (flac) is transcoded to Opus: WebM"},
      {"opus", "mkv", "opus", ""},
      {"opus", "mp4", "opus", ""},
      {"opus", "webm", "opus", ""},
      {"vorbis", "mkv", "vorbis", ""},
      {"vorbis", "mp4", "aac", "the audio (vorbis) is transcoded to AAC: MP4 cannot"},
      {"vorbis", "webm", "vorbis", ""},
  };
  ClipSpec spec;
  spec.width = 64;
  spec.height = 48;
  spec.durations_ms.assign(20, 40);
  std::map<std::string, std::string> clips;
  std::map<std::string, bool> lossless;
  for (const Input& in : inputs) {
    spec.audio_codec = in.encoder;
    spec.container = in.container;
    const std::string path = dir_.file(std::string("in-") + in.codec + "." + in.extension);
    testing_video::make_clip(path, spec);
    ASSERT_EQ(probe(path).audio_codec, in.codec);
    clips[in.codec] = path;
    lossless[in.codec] = in.lossless;
  }
  for (const Case& c : cases) {
    const std::string output = std::string(c.input) + "." + c.output;
    SCOPED_TRACE(output);
    const video::CutResult result = cut(clips.at(c.input), output);
    if (*c.note == '\0') {
      EXPECT_EQ(result.audio_note, "");
    } else {
      EXPECT_THAT(result.audio_note, HasSubstr(c.note));
    }
    const testing_video::Probe out = probe(dir_.file(output));
    EXPECT_EQ(out.audio_codec, c.codec);
    EXPECT_EQ(out.frames.size(), 20u);
    const bool copied = *c.note == '\0';
    expect_tone(out, 0.8, copied && lossless.at(c.input));
  }
  EXPECT_TRUE(tmp_is_empty());
}

// Sound far longer than the video, and a video that stops for 20 s: all the sound is
// in the output, in its place among the frames, and no more than a few seconds of it
// is held at once (without the bound, all 30 s or the whole gap).
TEST_F(VideoAudioTest, SoundIsHandedOnByDurationNotHeldForTheNextFrame) {
  struct Case {
    const char* name;
    std::vector<int> durations_ms;
    int audio_ms;
  } cases[] = {
      {"sound-after-the-end", std::vector<int>(10, 40), 30000},
      {"video-pauses", {40, 40, 40, 20000, 40, 40}, 20200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipSpec spec;
    spec.width = 64;
    spec.height = 48;
    spec.durations_ms = c.durations_ms;
    spec.container = "mov";
    spec.audio_codec = "pcm_s16le";
    spec.audio_ms = c.audio_ms;
    const std::string input = dir_.file(std::string("in-") + c.name + ".mov");
    testing_video::make_clip(input, spec);

    const video::CutResult result = cut(input, std::string(c.name) + ".mkv");
    EXPECT_GT(result.audio_held_peak_seconds, 0.2);
    EXPECT_LE(result.audio_held_peak_seconds, 3.5 + 0.1);
    const testing_video::Probe out = probe(dir_.file(std::string(c.name) + ".mkv"));
    EXPECT_EQ(out.frames.size(), c.durations_ms.size());
    expect_tone(out, c.audio_ms / 1000.0, true);
    // In the file, no audio comes after video that is more than the writer's bound
    // later. (The other way round, a frame that its decoder gives only at the end of
    // the stream (B-frames) follows the sound that was read before it.)
    double latest_video = -1e9;
    for (const testing_video::PacketTime& p : out.packets) {
      if (p.video) {
        latest_video = std::max(latest_video, p.dts);
      } else {
        EXPECT_GE(p.dts, latest_video - video::kAudioAheadSeconds - 0.1) << "audio at " << p.dts;
      }
    }
  }
}

}  // namespace
