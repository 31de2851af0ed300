#include "video/ffmpeg.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cctype>
#include <cstdarg>
#include <map>
#include <mutex>
#include <utility>

namespace video {
namespace {

// FFmpeg reports details (which atom is missing, which packet is cut) only through its
// log. The library stays silent on stderr; the last error line is kept and added to
// our own message, so the user sees the cause without the noise.
std::mutex log_mutex;
std::string last_log;
// Watched contexts (demuxers), each with the first error FFmpeg logged about it.
std::map<const void*, std::string>* watched = nullptr;

void keep_log(void* avcl, int level, const char* format, va_list args) {
  if (level > AV_LOG_ERROR) return;
  va_list copy;
  va_copy(copy, args);
  char line[512];
  int prefix = 1;
  av_log_format_line2(avcl, level, format, args, line, sizeof line, &prefix);
  char bare[512];  // without "[matroska,webm @ 0x...] "
  prefix = 0;
  av_log_format_line2(avcl, level, format, copy, bare, sizeof bare, &prefix);
  va_end(copy);
  const auto trimmed = [](std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  };
  // The context's name stays, its address goes: "[h264 @ 0x55d0...] " -> "[h264] ".
  std::string kept = trimmed(line);
  for (size_t at = kept.find(" @ 0x"); at != std::string::npos;
       at = kept.find(" @ 0x", at)) {
    size_t end = at + 5;
    while (end < kept.size() && std::isxdigit(static_cast<unsigned char>(kept[end])))
      ++end;
    kept.erase(at, end - at);
  }
  std::lock_guard<std::mutex> lock(log_mutex);
  last_log = std::move(kept);
  if (watched != nullptr && avcl != nullptr) {
    auto found = watched->find(avcl);
    if (found != watched->end() && found->second.empty()) found->second = trimmed(bare);
  }
}

}  // namespace

void quiet_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(keep_log); });
}

std::string take_log() {
  std::lock_guard<std::mutex> lock(log_mutex);
  std::string text;
  text.swap(last_log);
  return text;
}

void watch_log(const void* context) {
  std::lock_guard<std::mutex> lock(log_mutex);
  if (watched == nullptr) watched = new std::map<const void*, std::string>;
  (*watched)[context].clear();
}

std::string watched_error(const void* context) {
  std::lock_guard<std::mutex> lock(log_mutex);
  if (watched == nullptr) return "";
  auto found = watched->find(context);
  return found == watched->end() ? "" : found->second;
}

void unwatch_log(const void* context) {
  std::lock_guard<std::mutex> lock(log_mutex);
  if (watched != nullptr) watched->erase(context);
}

std::string av_message(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::string with_detail(const std::string& what, int code) {
  std::string detail = take_log();
  if (detail.empty() && code < 0) detail = av_message(code);
  return detail.empty() ? what : what + " (" + detail + ")";
}

FramePtr make_frame() {
  FramePtr f(av_frame_alloc());
  if (!f) throw Error("out of memory");
  return f;
}

PacketPtr make_packet() {
  PacketPtr p(av_packet_alloc());
  if (!p) throw Error("out of memory");
  return p;
}

std::string extension_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace video
