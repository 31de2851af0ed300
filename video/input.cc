/*
 * Opens one regular local file and lets FFmpeg read it only through callbacks on that descriptor.
 * The constructor checks the name, then the file's type, then probes the content, and opens the
 * demuxer only once its name is found on the list. The read and interrupt callbacks poll
 * must_stop(), which records the cause in stop_; after a failed FFmpeg call the constructor looks
 * there first, so a cancel or a stall is not reported as a damaged file. The callbacks keep a
 * pointer to the object, so it must stay at one address.
 */
#include "video/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace video {
namespace {

constexpr int kBufferSize = 64 * 1024;

// FFmpeg's names (AVInputFormat::name) of the demuxers that read a video from one
// file and never open another: no playlists (hls, dash), lists of files (concat),
// image sequences (image2), session descriptions (sdp, rtp, rtsp) or manifests.
constexpr const char* kDemuxers[] = {
    "mov,mp4,m4a,3gp,3g2,mj2",  // MP4, MOV, 3GP (references to other files stay shut)
    "matroska,webm",            // MKV, WebM
    "avi",
    "mpegts",     // MPEG-TS, M2TS
    "mpeg",       // MPEG-PS, VOB
    "mpegvideo",  // MPEG-1/2 elementary stream
    "m4v",        // MPEG-4 part 2 elementary stream
    "h264",
    "hevc",
    "obu",  // AV1 elementary stream
    "ivf",  // VP8, VP9, AV1
    "flv",
    "ogg",
    "asf",  // WMV
    "nut",
    "dv",
    "gif",
    "apng",
    "yuv4mpegpipe",  // Y4M
};

// FFmpeg's callbacks get the InputFile.
int read_fd(void* opaque, uint8_t* buffer, int size) {
  auto* input = static_cast<InputFile*>(opaque);
  if (input->must_stop()) return AVERROR_EXIT;
  const int fd = input->fd();
  for (;;) {
    const ssize_t n = ::read(fd, buffer, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    // FFmpeg wants the end of the file as an error code, not as a read of 0 bytes.
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seek_fd(void* opaque, int64_t offset, int whence) {
  const int fd = static_cast<InputFile*>(opaque)->fd();
  // With AVSEEK_SIZE FFmpeg asks for the length only, so the file position must stay where it is.
  if (whence & AVSEEK_SIZE) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return AVERROR(ENOSYS);
    return st.st_size;
  }
  // AVSEEK_FORCE is FFmpeg's own flag, and lseek must get a bare SEEK_ value.
  const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

int interrupt(void* opaque) {
  return static_cast<InputFile*>(opaque)->must_stop() ? 1 : 0;
}

// Every other resource a demuxer asks for is refused.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

bool is_still_picture_format(const AVInputFormat* format) {
  const std::string name = format->name;
  // The length test keeps size() - 5 from wrapping below zero on a short name.
  return name == "image2" || name == "image2pipe" ||
         (name.size() > 5 && name.compare(name.size() - 5, 5, "_pipe") == 0);
}

}  // namespace

bool looks_like_url(const std::string& name) {
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  // "take:2.mp4" counts as a URL, "./take:2.mp4" does not: its first character is no letter.
  for (char c : name) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return false;
}

bool demuxer_allowed(const char* name) {
  for (const char* allowed : kDemuxers) {
    // The whole name must match: "mp4" alone is not on the list, "mov,mp4,m4a,3gp,3g2,mj2" is.
    if (std::strcmp(name, allowed) == 0) return true;
  }
  return false;
}

InputFile::InputFile(const std::string& path, const ReadGuard& guard)
    : path_(path), guard_(guard), last_progress_(std::chrono::steady_clock::now()) {
  const bool url = looks_like_url(path);
  // A scheme without "://" is still tried as a plain file name, since a local file may have a
  // colon in its name.
  if (url && path.find("://") != std::string::npos) {
    throw Error(path + ": is a URL; only local video files are read");
  }
  // Without blocking: opening a FIFO for reading waits for a writer.
  fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd_) {
    if (url && errno == ENOENT) {
      throw Error(path + ": no such file (names like URLs or protocols are not opened)");
    }
    throw Error(path + ": " + std::strerror(errno));
  }
  struct stat st;
  // Asked of the descriptor, not the path, so the file checked is the one read even if the path is
  // replaced meanwhile.
  if (::fstat(fd_.get(), &st) != 0) throw Error(path + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw Error(path + ": " + std::strerror(EISDIR));
  // A device or a FIFO may never end (/dev/urandom) or never answer.
  if (!S_ISREG(st.st_mode)) {
    throw Error(path + ": not a regular file; only video files are read");
  }
  size_ = st.st_size;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
  if (buffer == nullptr) throw Error("out of memory");
  io_.reset(avio_alloc_context(buffer, kBufferSize, 0, this, read_fd, nullptr, seek_fd));
  // Until the context exists the buffer has no owner and is freed by hand; afterwards IoDeleter
  // frees both.
  if (!io_) {
    av_free(buffer);
    throw Error("out of memory");
  }
  const AVInputFormat* demuxer = nullptr;
  // Probing rewinds the reader, so the demuxer opened below starts at the first byte again.
  int rc = av_probe_input_buffer2(io_.get(), &demuxer, path.c_str(), nullptr, 0, 0);
  if (rc < 0 || demuxer == nullptr) {
    if (stop_ != Stop::kNo) throw Error(stop_reason());
    throw Error(with_detail(path + ": not a video file, or a damaged one", rc));
  }
  if (is_still_picture_format(demuxer)) {
    throw Error(path + ": a still picture, not a video");
  }
  if (!demuxer_allowed(demuxer->name)) {
    take_log();
    throw Error(path + ": not a video file that can be read on its own (it is " +
                (demuxer->long_name ? demuxer->long_name : demuxer->name) +
                "); only single, self-contained video files are read");
  }
  AVFormatContext* format = avformat_alloc_context();
  if (format == nullptr) throw Error("out of memory");
  format->pb = io_.get();
  // With custom I/O, closing the demuxer leaves pb alone; io_ owns it and frees it afterwards.
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = refuse_open;
  format->interrupt_callback = {interrupt, this};
  watch_log(format);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  rc = avformat_open_input(&format, path.c_str(), demuxer, &options);
  // FFmpeg leaves the options it did not use in the dictionary, so it is freed on success and on
  // failure.
  av_dict_free(&options);
  if (rc < 0) {
    unwatch_log(format);  // freed by avformat_open_input
    if (stop_ != Stop::kNo) throw Error(stop_reason());
    throw Error(with_detail(path + ": not a video file, or a damaged one", rc));
  }
  // Owned only from here: a failed open has already freed the context, and the deleter would free
  // it twice.
  format_.reset(format);
}

void InputFile::IoDeleter::operator()(AVIOContext* io) const {
  // The buffer is taken from the context because FFmpeg may have replaced the one allocated at
  // first.
  av_freep(&io->buffer);
  avio_context_free(&io);
}

void InputFile::FormatDeleter::operator()(AVFormatContext* format) const {
  unwatch_log(format);
  avformat_close_input(&format);
}

bool InputFile::must_stop() {
  // The first cause found stays, so a later mark_progress() cannot restart a stopped reading; a
  // cancel is tested before a stall.
  if (stop_ != Stop::kNo) return true;
  if (guard_.cancel != nullptr && guard_.cancel->load()) {
    stop_ = Stop::kCancelled;
  } else if (std::chrono::steady_clock::now() - last_progress_ >
             std::chrono::duration<double>(guard_.stall_seconds)) {
    stop_ = Stop::kStalled;
  }
  return stop_ != Stop::kNo;
}

std::string InputFile::stop_reason() const {
  switch (stop_) {
    case Stop::kCancelled:
      return "interrupted";
    case Stop::kStalled: {
      char text[96];
      std::snprintf(text, sizeof text,
                    ": read for %g s without finding a frame; not a video file, or a "
                    "damaged one",
                    guard_.stall_seconds);
      // The path is joined outside the fixed buffer, so a long one is not cut short.
      return path_ + text;
    }
    case Stop::kNo:
      break;
  }
  return "";
}

}  // namespace video
