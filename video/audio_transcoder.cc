/*
 * Turns the input's audio packets into packets of another codec: decoded sound is converted to the
 * encoder's format, queued in a FIFO and cut into frames of the encoder's size. write() drives
 * this path through push(), encode_queued() and encode(), which hands the results to emit_. Output
 * times are counted in samples from the first decoded frame, held in next_pts_. finish() comes
 * last, after the final write(), because it sends null through each stage in turn and a drained
 * codec takes no more input.
 */
#include "video/audio_transcoder.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

#include <algorithm>

namespace video {
namespace {

// The encoder's rate: Opus runs at 48 kHz; AAC keeps the input's rate where it can.
int rate_for(const AVCodec* encoder, int input_rate) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)  // FFmpeg 7.1 and later
  const void* list = nullptr;
  int count = 0;
  if (avcodec_get_supported_config(nullptr, encoder, AV_CODEC_CONFIG_SAMPLE_RATE, 0,
                                   &list, &count) < 0)
    list = nullptr;
  const int* rates = static_cast<const int*>(list);
#else
  const int* rates = encoder->supported_samplerates;
#endif
  // No list means that the encoder states no limit or that the query failed; both get 48000,
  // whatever the input's rate.
  if (rates == nullptr) return 48000;
  // The list ends with a 0. With 48000 and 44100 in it, an input at 44100 stays as it is and one
  // at 192000 becomes 48000.
  for (const int* r = rates; *r != 0; ++r) {
    if (*r == input_rate) return input_rate;
  }
  return 48000;
}

}  // namespace

AudioTranscoder::AudioTranscoder(const AVStream* in, AVFormatContext* out,
                                 const std::string& path, Codec codec, bool keep_priming,
                                 Emit emit)
    : path_(path),
      name_(codec == Codec::kAac ? "AAC" : "Opus"),
      keep_priming_(keep_priming),
      emit_(std::move(emit)) {
  const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
  const AVCodec* encoder = codec == Codec::kAac ? avcodec_find_encoder_by_name("aac")
                                                : avcodec_find_encoder_by_name("libopus");
  if (decoder == nullptr) throw Error(path + ": cannot decode the input's audio");
  if (encoder == nullptr)
    throw Error(path + ": this FFmpeg build has no " + name_ + " encoder");
  decoder_.reset(avcodec_alloc_context3(decoder));
  encoder_.reset(avcodec_alloc_context3(encoder));
  if (!decoder_ || !encoder_) throw Error("out of memory");
  int rc = avcodec_parameters_to_context(decoder_.get(), in->codecpar);
  if (rc >= 0) {
    // write() rescales the first timestamp from this unit.
    decoder_->pkt_timebase = in->time_base;
    rc = avcodec_open2(decoder_.get(), decoder, nullptr);
  }
  if (rc < 0) fail("cannot decode the input's audio", rc);

  AVCodecContext* e = encoder_.get();
  const int channels = decoder_->ch_layout.nb_channels;
  const int rate = rate_for(encoder, decoder_->sample_rate);
  // Mono stays mono; any other layout is mixed to stereo, so 5.1 gives 2 channels.
  av_channel_layout_default(&e->ch_layout, channels == 1 ? 1 : 2);
  e->sample_rate = rate;
  // The native AAC encoder takes planar floats, libopus interleaved ones. The resampler and the
  // FIFO below follow this choice.
  e->sample_fmt = codec == Codec::kAac ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
  e->bit_rate = channels == 1 ? 64000 : 128000;
  e->time_base = AVRational{1, rate};
  // Must be set before the encoder opens: it then puts its setup data in extradata, which the
  // stream's parameters carry into the file header.
  if (out->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  rc = avcodec_open2(e, encoder, nullptr);
  if (rc < 0) fail("cannot start the " + name_ + " encoder", rc);

  stream_ = avformat_new_stream(out, nullptr);
  if (stream_ == nullptr) throw Error("out of memory");
  avcodec_parameters_from_context(stream_->codecpar, e);
  stream_->time_base = e->time_base;
  av_dict_copy(&stream_->metadata, in->metadata, 0);

  rc = swr_alloc_set_opts2(&resampler_, &e->ch_layout, e->sample_fmt, rate,
                           &decoder_->ch_layout, decoder_->sample_fmt,
                           decoder_->sample_rate, 0, nullptr);
  if (rc >= 0) rc = swr_init(resampler_);
  if (rc < 0) fail("cannot convert the audio", rc);
  // The frame size is only the starting capacity; av_audio_fifo_write enlarges the queue when more
  // arrives.
  fifo_ = av_audio_fifo_alloc(e->sample_fmt, e->ch_layout.nb_channels, e->frame_size);
  if (fifo_ == nullptr) throw Error("out of memory");
}

AudioTranscoder::~AudioTranscoder() {
  swr_free(&resampler_);
  if (fifo_ != nullptr) av_audio_fifo_free(fifo_);
}

void AudioTranscoder::fail(const std::string& what, int code) {
  throw Error(with_detail(path_ + ": " + what, code));
}

void AudioTranscoder::write(const AVPacket* packet) {
  // A null packet starts draining, and the loop then ends at AVERROR_EOF instead of EAGAIN.
  int rc = avcodec_send_packet(decoder_.get(), packet);
  // A damaged packet loses its few milliseconds of sound, not the video.
  if (rc < 0 && rc != AVERROR_EOF && packet != nullptr) return;
  for (;;) {
    rc = avcodec_receive_frame(decoder_.get(), decoded_.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) return;
    // Only the first frame's timestamp is used. At 1500 in units of 1/1000 s and an encoder rate
    // of 48000, counting starts at 72000. A negative time is raised to 0, since below 0 means not
    // yet set.
    if (next_pts_ < 0) {
      const int64_t t = decoded_->best_effort_timestamp;
      next_pts_ = t == AV_NOPTS_VALUE
                      ? 0
                      : std::max<int64_t>(0, av_rescale_q(t, decoder_->pkt_timebase,
                                                          encoder_->time_base));
    }
    push(decoded_.get());
    av_frame_unref(decoded_.get());
  }
}

void AudioTranscoder::push(AVFrame* decoded) {
  AVFrame* c = converted_.get();
  // Without buffers of its own, the frame gets new ones from swr_convert_frame, sized for the
  // result. The unref also clears the fields, so they are filled in again after it.
  av_frame_unref(c);
  av_channel_layout_copy(&c->ch_layout, &encoder_->ch_layout);
  c->format = encoder_->sample_fmt;
  c->sample_rate = encoder_->sample_rate;
  int rc = swr_convert_frame(resampler_, c, decoded);
  if (rc < 0) fail("cannot convert the audio", rc);
  // The resampler may hold samples back and return none for this call.
  if (c->nb_samples > 0 &&
      av_audio_fifo_write(fifo_, reinterpret_cast<void**>(c->extended_data),
                          c->nb_samples) < c->nb_samples)
    throw Error("out of memory");
  // What is short of a full frame waits for the next call: 1152 queued samples with a frame size
  // of 1024 give one frame and leave 128.
  const int size = encoder_->frame_size;
  while (av_audio_fifo_size(fifo_) >= size) encode_queued(size);
}

void AudioTranscoder::encode_queued(int samples) {
  AVFrame* f = chunk_.get();
  av_frame_unref(f);
  f->nb_samples = samples;
  av_channel_layout_copy(&f->ch_layout, &encoder_->ch_layout);
  f->format = encoder_->sample_fmt;
  f->sample_rate = encoder_->sample_rate;
  // A new buffer for each frame, because the encoder may still hold a reference to the previous
  // one.
  if (av_frame_get_buffer(f, 0) < 0) throw Error("out of memory");
  av_audio_fifo_read(fifo_, reinterpret_cast<void**>(f->data), samples);
  f->pts = next_pts_;
  next_pts_ += samples;
  encode(f);
}

void AudioTranscoder::encode(AVFrame* frame) {
  int rc = avcodec_send_frame(encoder_.get(), frame);
  if (rc < 0 && rc != AVERROR_EOF) fail("the " + name_ + " encoder refused the audio", rc);
  for (;;) {
    rc = avcodec_receive_packet(encoder_.get(), packet_.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) fail("the " + name_ + " encoder failed", rc);
    AVPacket* p = packet_.get();
    // The muxer may have changed the stream's time base when the header was written.
    av_packet_rescale_ts(p, encoder_->time_base, stream_->time_base);
    // The encoder's priming comes before 0, which Matroska cannot hold without moving
    // every stream later: it is cut, as for copied audio.
    if (!keep_priming_ && p->pts != AV_NOPTS_VALUE && p->pts < 0) {
      // Counted in samples, a packet at -1024 lasting 1024 ends at 0 and is dropped; one at -312
      // lasting 960 reaches 648, so it is kept and moved to 0.
      if (p->pts + p->duration <= 0) {
        av_packet_unref(p);
        continue;
      }
      p->pts = 0;
      p->dts = 0;
    }
    p->stream_index = stream_->index;
    // The packet is emptied and reused after this call, so the callback must take what it needs
    // before it returns.
    emit_(p);
    av_packet_unref(p);
  }
}

void AudioTranscoder::finish() {
  // No frame has been decoded so far: whatever draining yields is timed from 0.
  if (next_pts_ < 0) next_pts_ = 0;
  write(nullptr);
  push(nullptr);
  // push() leaves less than one full frame here. Encoders accept such a short frame only as the
  // last one, so it goes in just before the null.
  const int left = av_audio_fifo_size(fifo_);
  if (left > 0) encode_queued(left);
  encode(nullptr);
}

}  // namespace video
