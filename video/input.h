#ifndef SUBJECT_WORKER_VIDEO_INPUT_H_
#define SUBJECT_WORKER_VIDEO_INPUT_H_

// A video input is one local file and nothing else. The file is opened here, with
// open(2), and FFmpeg reads it only through that descriptor; a demuxer outside a short
// list of single-file formats is refused, and any attempt of a demuxer to open another
// resource (a playlist's segments, a concat list's files, a reference in a MOV) fails.
// Names that look like URLs are refused before anything is opened, and so is
// anything but a regular file (a device, a FIFO, a socket), without blocking on it.
// Reading stops when the caller cancels or when it makes no headway. Private to video/.

#include <chrono>
#include <memory>
#include <string>

#include "client/file_descriptor.h"
#include "video/ffmpeg.h"
#include "video/read_guard.h"

namespace video {

// Whether `name` is written like a URL or an FFmpeg protocol ("http://...", "file:x",
// "concat:a|b"): a scheme of letters, digits, '+', '-' or '.', then ':'.
bool looks_like_url(const std::string& name);

// The demuxers allowed to read a video: each reads one self-contained file.
bool demuxer_allowed(const char* name);

// An opened input: the descriptor, FFmpeg's reader on it, and the demuxer.
class InputFile {
 public:
  // Opens `path` and reads its header. Throws Error naming `path` when it is a URL,
  // cannot be opened, is not a regular file, is a still picture or is not in a format
  // on the list, or when `guard` stops the reading.
  // REQUIRES: `guard.cancel`, when set, outlives this object.
  InputFile(const std::string& path, const ReadGuard& guard);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  AVFormatContext* get() const { return format_.get(); }
  AVFormatContext* operator->() const { return format_.get(); }
  // The file's size in bytes.
  int64_t size() const { return size_; }
  int fd() const { return fd_.get(); }

  // A packet of a stream that is read was met: the stall deadline starts again.
  void mark_progress() { last_progress_ = std::chrono::steady_clock::now(); }
  // Whether reading must stop (cancelled, or stalled past the deadline); FFmpeg's
  // reads then fail.
  bool must_stop();
  // When reading was stopped, the error to give for it instead of FFmpeg's; else "".
  std::string stop_reason() const;

 private:
  struct IoDeleter {
    void operator()(AVIOContext* io) const;  // with its buffer
  };
  struct FormatDeleter {
    void operator()(AVFormatContext* format) const;  // and its log watch
  };
  enum class Stop { kNo, kCancelled, kStalled };

  std::string path_;
  ReadGuard guard_;
  std::chrono::steady_clock::time_point last_progress_;
  Stop stop_ = Stop::kNo;
  // Released in the reverse order: the demuxer, its reader, the file.
  subject_worker::FileDescriptor fd_;
  int64_t size_ = -1;
  std::unique_ptr<AVIOContext, IoDeleter> io_;
  std::unique_ptr<AVFormatContext, FormatDeleter> format_;
};

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_INPUT_H_
