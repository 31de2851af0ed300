/*
 * Joins a BGRA frame and its one-byte-per-pixel mask into an RGBA picture, encodes it in memory as
 * PNG, then writes it out in one go. The file is opened only after encoding has succeeded, so an
 * earlier failure leaves an existing file at that path untouched.
 */
#include "video/cutout_png.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "video/ffmpeg.h"

namespace video {

void write_cutout_png(const std::string& path, const Frame& frame, const uint8_t* mask) {
  quiet_ffmpeg();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (codec == nullptr) throw Error(path + ": this FFmpeg build has no PNG encoder");
  CodecPtr c(avcodec_alloc_context3(codec));
  FramePtr picture = make_frame();
  PacketPtr packet = make_packet();
  if (!c) throw Error("out of memory");
  const int w = frame.width, h = frame.height;
  c->width = w;
  c->height = h;
  c->pix_fmt = AV_PIX_FMT_RGBA;
  // A still has no timing, but avcodec_open2 refuses a video encoder without a valid time base.
  c->time_base = AVRational{1, 1};
  // Fast settings, as for the worker's own PNGs: a low zlib level and the "up" filter.
  c->compression_level = 1;
  av_opt_set(c->priv_data, "pred", "up", 0);
  int rc = avcodec_open2(c.get(), codec, nullptr);
  if (rc < 0) throw Error(with_detail(path + ": cannot start the PNG encoder", rc));
  picture->format = AV_PIX_FMT_RGBA;
  picture->width = w;
  picture->height = h;
  if (av_frame_get_buffer(picture.get(), 0) < 0) throw Error("out of memory");
  for (int y = 0; y < h; ++y) {
    const uint8_t* in = frame.bgra.data() + static_cast<int64_t>(y) * w * 4;
    const uint8_t* m = mask + static_cast<int64_t>(y) * w;
    // FFmpeg may pad its rows, so the output steps by linesize while the input rows are exactly w
    // * 4 bytes.
    uint8_t* out = picture->data[0] + static_cast<int64_t>(y) * picture->linesize[0];
    for (int x = 0; x < w; ++x) {
      // Red and blue swap places and the frame's own alpha is ignored. Colours are not multiplied
      // by alpha: BGRA 10, 20, 30, 255 under a mask of 128 becomes RGBA 30, 20, 10, 128.
      const uint8_t a = m[x];
      out[x * 4 + 0] = a ? in[x * 4 + 2] : 0;
      out[x * 4 + 1] = a ? in[x * 4 + 1] : 0;
      out[x * 4 + 2] = a ? in[x * 4 + 0] : 0;
      out[x * 4 + 3] = a;
    }
  }
  rc = avcodec_send_frame(c.get(), picture.get());
  if (rc >= 0) rc = avcodec_receive_packet(c.get(), packet.get());
  if (rc < 0) throw Error(with_detail(path + ": cannot encode the PNG", rc));
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw Error(path + ": " + std::strerror(errno));
  const bool wrote = std::fwrite(packet->data, 1, packet->size, file) ==
                     static_cast<size_t>(packet->size);
  // fclose may overwrite errno, so the cause of a failed write is kept first. The close is checked
  // too, because buffered bytes may reach the disk only then.
  const int saved = errno;
  const bool closed = std::fclose(file) == 0;
  if (!wrote || !closed) throw Error(path + ": " + std::strerror(wrote ? errno : saved));
}

}  // namespace video
