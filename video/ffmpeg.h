#ifndef SUBJECT_WORKER_VIDEO_FFMPEG_H_
#define SUBJECT_WORKER_VIDEO_FFMPEG_H_

// What the video library's FFmpeg code shares: owners of FFmpeg's objects, its log kept
// off stderr, and its messages in ours. Private to video/.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>
#include <vector>

#include "video/frame.h"

namespace video {

// FFmpeg logs to stderr by default; this keeps its last error line instead, for
// with_detail(). Called before any FFmpeg work; safe from any thread.
void quiet_ffmpeg();
// The kept log line, cleared.
std::string take_log();
// The first error FFmpeg logs about `context` (a demuxer: "File ended prematurely",
// "partial file") from watch_log() on, or ""; unwatch_log() forgets it.
void watch_log(const void* context);
std::string watched_error(const void* context);
void unwatch_log(const void* context);
std::string av_message(int code);
// "<what> (<FFmpeg's own detail>)", with the detail left out when there is none.
std::string with_detail(const std::string& what, int code);

struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

// Throw Error("out of memory") when FFmpeg has none.
FramePtr make_frame();
PacketPtr make_packet();

// The lower-case extension of a file name, without its dot; "" when there is none.
std::string extension_of(const std::string& path);

// Audio packets, copied unchanged from the input to the output.
class AudioChunk {
 public:
  std::vector<PacketPtr> packets;
};

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_FFMPEG_H_
