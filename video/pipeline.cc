#include "video/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "client/mask_refine.h"
#include "client/staged_output.h"
#include "picture/foreground.h"
#include "video/cutout_png.h"
#include "video/frame_bytes.h"
#include "video/frame_files.h"
#include "video/keyframes.h"
#include "video/motion.h"
#include "video/reader.h"
#include "video/smoothing.h"
#include "video/writer.h"

namespace video {
namespace {

namespace fs = std::filesystem;
using subject_worker::MaskRefinement;
using subject_worker::refine_mask;

// What must hold of the output before the work starts; the staged output does the
// rest.
void check_output(const std::string& input, const std::string& final_path, bool folder) {
  struct stat st;
  if (::stat(final_path.c_str(), &st) != 0) return;
  struct stat in;
  if (::stat(input.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino)
    throw Error(final_path + ": is the input itself; choose another output");
  if (folder && !S_ISDIR(st.st_mode)) throw Error(final_path + ": is not a folder");
  std::error_code error;
  if (folder && !fs::is_empty(final_path, error))
    throw Error(final_path + ": the folder is not empty");
  if (!folder && S_ISDIR(st.st_mode)) throw Error(final_path + ": is a folder");
}

// The frames decoded and not yet written: a few per worker, fewer for large frames so
// that the frames in flight (with their masks) take at most kInFlightBytes, and never
// fewer than two. Temporary frame files are bounded by the same count. A frame whose
// colours the output does not use keeps only its mask once it is in the frame file
// (see uses_colours), so a matte's frames in flight cost a byte a pixel.
constexpr int64_t kInFlightBytes = int64_t{256} << 20;

// The audio read and not yet handed to the writer: the reader gives it in chunks of
// kAudioChunkSeconds, and the decoder waits while kAudioQueueSeconds of it are queued.
// With the writer's own kAudioAheadSeconds, a cut holds at most about 3.5 s of audio
// whatever the clip (sound long after the video ends, a video that pauses).
constexpr double kAudioChunkSeconds = 0.25;
constexpr double kAudioQueueSeconds = 1.0;

// With keyframes, the frames between two of them are in flight too, so that each worker
// can be on a keyframe of its own.
int64_t frames_in_flight(int64_t workers, int64_t width, int64_t height, bool keyframes,
                         bool colours) {
  const int64_t frame_bytes = std::max<int64_t>(1, width * height * (colours ? 5 : 1));
  const int64_t wanted = keyframes ? workers * KeyframeRule().every + 2 : 2 * workers + 2;
  return std::max<int64_t>(2, std::min(wanted, kInFlightBytes / frame_bytes));
}

// A keyframe's mask that overlaps the mask carried to the same frame by less than this
// (intersection over union, at 128) has changed too much to be carried on unchecked.
constexpr double kRecheck = 0.5;

double mask_iou(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t both = 0, either = 0;
  for (size_t i = 0; i < n; ++i) {
    const bool x = a[i] >= 128, y = b[i] >= 128;
    both += x && y;
    either += x || y;
  }
  return either == 0 ? 1.0 : static_cast<double>(both) / static_cast<double>(either);
}

// The output under its temporary name, with the library's error type.
std::unique_ptr<subject_worker::StagedOutput> stage(const std::string& input,
                                                    const std::string& final_path,
                                                    bool folder) {
  check_output(input, final_path, folder);
  try {
    return std::make_unique<subject_worker::StagedOutput>(
        final_path, folder ? subject_worker::StagedOutput::Kind::kFolder
                           : subject_worker::StagedOutput::Kind::kFile);
  } catch (const subject_worker::StagedOutput::Failure& e) {
    throw Error(e.what());
  }
}

// The longer side the subject's colour is estimated at (foreground.h): a 720p frame at
// full size would take about as long as the worker's mask, at 640 a tenth of it.
constexpr int kForegroundSide = 640;

// Puts the frame over the colour 0xRRGGBB, weighted by the mask, with the subject's own
// colour where the mask is translucent (the frame's colour there has the old
// background in it).
void over_background(Frame& frame, const uint8_t* mask, int32_t rgb) {
  const int bg[3] = {rgb & 0xff, (rgb >> 8) & 0xff, (rgb >> 16) & 0xff};  // B, G, R
  uint8_t* p = frame.bgra.data();
  const int64_t n = static_cast<int64_t>(frame.width) * frame.height;
  for (int64_t i = 0; i < n; ++i) p[i * 4 + 3] = mask[i];
  picture::estimate_foreground(p, frame.width, frame.height, kForegroundSide);
  for (int64_t i = 0; i < n; ++i) {
    const int a = mask[i];
    for (int c = 0; c < 3; ++c)
      p[i * 4 + c] = static_cast<uint8_t>((p[i * 4 + c] * a + bg[c] * (255 - a) + 127) / 255);
    p[i * 4 + 3] = 255;
  }
}

struct Item {
  Frame frame;  // without its colours when the output does not show them
  std::string frame_path;
  FrameBytes mask;  // from the model's answer or the carry to the write
  Shift from_previous;  // the previous frame at (x + s) shows this one at x (--smooth)
  // Without every_frame: whether the model makes this frame's mask, or the motion
  // from the frame before carries the last one.
  bool keyframe = true;
  bool scene_start = false;  // a keyframe for being the first of a scene
  MotionStep step;
};
using ItemPtr = std::unique_ptr<Item>;

// The state that the decoding thread, the masking threads and the writing (calling)
// thread share, under one lock.
class Pipeline {
 public:
  Pipeline(const CutOptions& options, const std::vector<Masker*>& maskers,
           const std::atomic<bool>* cancel)
      : options_(options),
        maskers_(maskers),
        cancel_(cancel),
        refinement_{options.mask_threshold, options.mask_feather} {}

  CutResult run(const std::function<void(const CutProgress&)>& progress);

 private:
  // Every thread of the cut but the calling one: the decoder and one per masker,
  // started at once; stopped and joined when the object goes.
  class Threads {
   public:
    Threads(Pipeline& p, Reader& reader);
    ~Threads();
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

   private:
    Pipeline& p_;
    std::vector<std::thread> threads_;
  };
  // Buffers for final_mask, kept from frame to frame.
  struct MaskScratch {
    std::vector<uint8_t> smoothed, before, after, opaque;
  };

  // From the reader's first frame to the committed output.
  CutResult write_all(Reader& reader, subject_worker::StagedOutput& output, Output kind,
                      const std::function<void(const CutProgress&)>& progress,
                      std::chrono::steady_clock::time_point start);
  // Points the reader's audio at the queue; the function given back hands the queued
  // audio to `writer` (null for frame files), or drops it.
  std::function<void(const AudioChunk&)> send_audio(Reader& reader, Writer* writer);
  // Writes the masked frames in order, into `writer` or, when it is null, as PNGs into
  // the staged folder; the number of frames written.
  int64_t write_frames(int64_t total, subject_worker::StagedOutput& output,
                       Writer* writer,
                       const std::function<void(const AudioChunk&)>& write_audio,
                       const std::function<void(const CutProgress&)>& progress,
                       std::chrono::steady_clock::time_point start);
  // The mask to write with `current`: smoothed with its neighbours (--smooth), and all
  // opaque once the frame is put over the background colour. Points into `current` or
  // `scratch`.
  const uint8_t* final_mask(Item& current, const Item* previous, const Item* next,
                            MaskScratch& scratch) const;

  void decode_all(Reader& reader);
  void mask_all(size_t which);
  void fail(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = error;
    stop_ = true;
    changed_.notify_all();
  }
  // Waits for `ready` under the lock; false when the cut is stopping.
  template <typename Ready>
  bool wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    for (;;) {
      if (stop_) return false;
      if (cancel_ != nullptr && cancel_->load()) {
        if (!error_) error_ = std::make_exception_ptr(Error("interrupted"));
        stop_ = true;
        changed_.notify_all();
        return false;
      }
      if (ready()) return true;
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
  // The masked frame `index` in order, or null after the last frame. Audio that
  // arrives meanwhile goes to `audio` first, on this thread.
  ItemPtr next_masked(int64_t index,
                      const std::function<void(const AudioChunk&)>& audio);
  // next_masked with its mask carried from the keyframe, when it is not one, and refined
  // (without every_frame). Called for each frame in order.
  ItemPtr take(int64_t index, const std::function<void(const AudioChunk&)>& audio);
  // Sends a carried frame that the writer has taken to the model after all; back with
  // the model's mask.
  ItemPtr to_model(ItemPtr item);
  // Called by the reader on the decoding thread: queues `chunk` for the writer, once
  // the queue has room.
  void queue_audio(std::shared_ptr<AudioChunk> chunk, double start, double seconds);
  // The item's frame buffer is used again; its mask goes (most items wait without one).
  void recycle(ItemPtr item) {
    if (!item) return;
    FrameBytes().swap(item->mask);
    std::lock_guard<std::mutex> lock(mutex_);
    spare_.push_back(std::move(item));
  }

  const CutOptions& options_;
  const std::vector<Masker*>& maskers_;
  const std::atomic<bool>* cancel_;
  const MaskRefinement refinement_;
  std::string folder_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ItemPtr> ready_;          // decoded and on disk, waiting for a masker
  std::map<int64_t, ItemPtr> masked_;  // masked, waiting to be written in order
  std::vector<ItemPtr> spare_;         // written; their buffers are used again
  int64_t window_ = 2;  // frames_in_flight()
  bool keeps_colours_ = true;  // the output uses the frames' colours, not only the masks
  int64_t model_frames_ = 0;  // frames sent to the model
  MaskCarrier carrier_;  // on the writer's thread
  // On the writer's thread: the last keyframe's mask was far from the one carried to
  // it, so the next frame goes to the model too.
  bool recheck_ = false;
  int64_t decoded_ = 0;
  int64_t taken_ = 0;  // frames the writer has taken
  bool decoding_done_ = false;
  // Audio read, waiting for the writer, with the time each chunk starts at. The writer
  // takes a chunk once it starts no later than the next frame to write, or when that
  // frame is not decoded yet (the audio is then ahead of every frame in flight).
  struct QueuedAudio {
    std::shared_ptr<AudioChunk> chunk;
    double start = 0;
    double seconds = 0;
  };
  std::deque<QueuedAudio> audio_;
  std::map<int64_t, double> frame_starts_;  // decoded frames not yet taken, in seconds
  double audio_queued_ = 0;                 // seconds in audio_
  double audio_queued_peak_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;
};

void Pipeline::decode_all(Reader& reader) {
  const int64_t workers = static_cast<int64_t>(maskers_.size());
  const double time_base =
      reader.info().time_base_num / static_cast<double>(reader.info().time_base_den);
  MotionImage previous, current;
  MotionTracker tracker;
  Keyframes keyframes;
  bool after_keyframe = false;
  // Without the colours in the output, every frame is decoded into this one buffer and
  // only its mask travels on.
  Frame decoded;
  try {
    for (;;) {
      ItemPtr item;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!spare_.empty()) {
          item = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      if (!item) item = std::make_unique<Item>();
      item->frame_path.clear();
      Frame& frame = keeps_colours_ ? item->frame : decoded;
      if (!reader.next(frame)) break;
      if (!keeps_colours_) {
        item->frame.index = frame.index;
        item->frame.pts = frame.pts;
        item->frame.duration = frame.duration;
        item->frame.width = frame.width;
        item->frame.height = frame.height;
        item->frame.audio = std::move(frame.audio);
      }
      if (options_.smooth) {
        // Here, beside the workers rather than on the writer's path.
        current = motion_image(frame);
        item->from_previous =
            item->frame.index > 0 ? estimate_shift(current, previous) : Shift{};
        std::swap(previous, current);
      }
      if (!options_.every_frame) {
        item->keyframe =
            keyframes.next(tracker.next(frame, &item->step) ? &item->step : nullptr);
        item->scene_start = keyframes.scene_start();
      }
      // The frame after a keyframe may yet go to the model (see take()): when its
      // colours go below, its frame file is kept for that until it is taken.
      if (item->keyframe || (after_keyframe && !keeps_colours_)) {
        item->frame_path = folder_ + "/f" + std::to_string(item->frame.index) + ".bgra";
        write_file(item->frame_path, frame.bgra.data(), frame.bgra.size());
      }
      after_keyframe = item->keyframe;
      std::unique_lock<std::mutex> lock(mutex_);
      // One frame ready per worker, and a bounded number in flight behind them.
      if (!wait(lock, [&] {
            return (!item->keyframe || static_cast<int64_t>(ready_.size()) < workers) &&
                   decoded_ - taken_ < window_;
          })) {
        return;
      }
      frame_starts_[item->frame.index] = item->frame.pts * time_base;
      if (item->keyframe) {
        ++model_frames_;
        ready_.push_back(std::move(item));
      } else {
        const int64_t index = item->frame.index;
        masked_[index] = std::move(item);  // its mask is carried on the writer's side
      }
      ++decoded_;
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    decoding_done_ = true;
    changed_.notify_all();
  } catch (...) {
    fail(std::current_exception());
  }
}

void Pipeline::mask_all(size_t which) {
  const std::string mask_path = folder_ + "/m" + std::to_string(which) + ".mask";
  try {
    for (;;) {
      ItemPtr item;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // With keyframes the writer may still send a frame after the last decoded one:
        // the maskers stay until the cut is over.
        if (!wait(lock, [&] {
              return !ready_.empty() || (decoding_done_ && options_.every_frame);
            })) {
          return;
        }
        if (ready_.empty()) return;
        item = std::move(ready_.front());
        ready_.pop_front();
      }
      const Frame& f = item->frame;
      try {
        maskers_[which]->mask(item->frame_path, mask_path, f.width, f.height);
        item->mask.resize(static_cast<size_t>(f.width) * f.height);
        read_file(mask_path, item->mask.data(), item->mask.size());
        // With keyframes the worker's own mask is carried, and refined on the writer's
        // side once carried.
        if (options_.every_frame) refine_mask(item->mask.data(), f.width, f.height, refinement_);
      } catch (const std::exception& e) {
        throw Error(options_.input + ": frame " + std::to_string(f.index + 1) + ": " +
                    e.what());
      }
      ::unlink(item->frame_path.c_str());
      std::lock_guard<std::mutex> lock(mutex_);
      const int64_t index = f.index;
      masked_[index] = std::move(item);
      changed_.notify_all();
    }
  } catch (...) {
    fail(std::current_exception());
  }
}

void Pipeline::queue_audio(std::shared_ptr<AudioChunk> chunk, double start,
                           double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!wait(lock, [&] { return audio_.empty() || audio_queued_ < kAudioQueueSeconds; })) {
    throw Error("stopped");
  }
  audio_.push_back({std::move(chunk), start, seconds});
  audio_queued_ += seconds;
  audio_queued_peak_ = std::max(audio_queued_peak_, audio_queued_);
  changed_.notify_all();
}

ItemPtr Pipeline::next_masked(int64_t index,
                              const std::function<void(const AudioChunk&)>& audio) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto audio_due = [&] {
    if (audio_.empty()) return false;
    auto frame = frame_starts_.find(index);
    return frame == frame_starts_.end() || audio_.front().start <= frame->second;
  };
  for (;;) {
    if (!wait(lock, [&] {
          return audio_due() || masked_.count(index) ||
                 (decoding_done_ && index >= decoded_);
        })) {
      if (error_) std::rethrow_exception(error_);
      throw Error("stopped");
    }
    if (!audio_due()) break;
    std::vector<std::shared_ptr<AudioChunk>> chunks;
    while (audio_due()) {
      chunks.push_back(std::move(audio_.front().chunk));
      audio_queued_ -= audio_.front().seconds;
      audio_.pop_front();
    }
    if (audio_.empty()) audio_queued_ = 0;  // no rounding left behind
    changed_.notify_all();
    lock.unlock();
    for (const std::shared_ptr<AudioChunk>& chunk : chunks) audio(*chunk);
    lock.lock();
  }
  auto found = masked_.find(index);
  if (found == masked_.end()) return nullptr;
  ItemPtr item = std::move(found->second);
  masked_.erase(found);
  frame_starts_.erase(index);
  ++taken_;
  changed_.notify_all();
  return item;
}

ItemPtr Pipeline::take(int64_t index,
                       const std::function<void(const AudioChunk&)>& audio) {
  ItemPtr item = next_masked(index, audio);
  if (!item || options_.every_frame) return item;
  const bool promoted = recheck_ && !item->keyframe;
  if (promoted) {
    item = to_model(std::move(item));
  } else if (!item->keyframe && !item->frame_path.empty()) {
    ::unlink(item->frame_path.c_str());  // kept for a model run that was not needed
  }
  recheck_ = false;
  const Frame& f = item->frame;
  const size_t size = static_cast<size_t>(f.width) * f.height;
  if (item->keyframe) {
    // A model's mask far from the one carried to the same frame (the subject lost, or
    // found) is not carried on alone: the next frame is the model's too, once.
    if (!promoted && !item->scene_start) {
      FrameBytes carried(size);
      carrier_.carry(item->step, carried.data());
      recheck_ = mask_iou(carried.data(), item->mask.data(), size) < kRecheck;
    }
    carrier_.start(item->mask.data(), f.width, f.height);
  } else {
    item->mask.resize(size);
    carrier_.carry(item->step, item->mask.data());
  }
  refine_mask(item->mask.data(), f.width, f.height, refinement_);
  return item;
}

ItemPtr Pipeline::to_model(ItemPtr item) {
  const int64_t index = item->frame.index;
  if (item->frame_path.empty()) {  // its colours are still here
    item->frame_path = folder_ + "/f" + std::to_string(index) + ".bgra";
    write_file(item->frame_path, item->frame.bgra.data(), item->frame.bgra.size());
  }
  item->keyframe = true;
  std::unique_lock<std::mutex> lock(mutex_);
  ++model_frames_;
  ready_.push_front(std::move(item));  // before the keyframes decoded since
  changed_.notify_all();
  if (!wait(lock, [&] { return masked_.count(index) > 0; })) {
    if (error_) std::rethrow_exception(error_);
    throw Error("stopped");
  }
  auto found = masked_.find(index);
  item = std::move(found->second);
  masked_.erase(found);
  return item;
}

CutResult Pipeline::run(const std::function<void(const CutProgress&)>& progress) {
  const auto start = std::chrono::steady_clock::now();
  const bool to_frames = !options_.frames_dir.empty();
  Output kind = Output::kMatteLossless;
  const bool colour = options_.background >= 0;
  if (!to_frames) kind = output_for(options_.output, options_.matte, colour);
  ReadGuard guard;
  guard.cancel = cancel_;
  Reader reader(options_.input, guard);
  keeps_colours_ = to_frames || uses_colours(kind);
  window_ = frames_in_flight(static_cast<int64_t>(maskers_.size()), reader.info().width,
                             reader.info().height, !options_.every_frame, keeps_colours_);
  std::unique_ptr<subject_worker::StagedOutput> staged =
      stage(options_.input, to_frames ? options_.frames_dir : options_.output, to_frames);
  // Errors name the output as the user gave it, never its working name.
  try {
    return write_all(reader, *staged, kind, progress, start);
  } catch (const Error& e) {
    throw Error(staged->naming_target(e.what()));
  }
}

CutResult Pipeline::write_all(Reader& reader, subject_worker::StagedOutput& output,
                              Output kind,
                              const std::function<void(const CutProgress&)>& progress,
                              std::chrono::steady_clock::time_point start) {
  PrivateFolder folder;
  folder_ = folder.path();
  std::unique_ptr<Writer> writer;
  if (options_.frames_dir.empty())
    writer = std::make_unique<Writer>(output.path(), kind, reader);
  const std::function<void(const AudioChunk&)> write_audio =
      send_audio(reader, writer.get());
  // Every thread is joined before the folder and the staged output go, whatever
  // happens on this one.
  Threads threads(*this, reader);
  CutResult result;
  result.frames = write_frames(reader.info().frame_count, output, writer.get(),
                               write_audio, progress, start);
  if (writer) {
    writer->finish(nullptr);
    result.audio_note = writer->audio_note();
    const std::string& left_out = reader.info().audio_left_out;
    if (!left_out.empty())
      result.audio_note += (result.audio_note.empty() ? "" : "; ") + left_out;
    std::lock_guard<std::mutex> lock(mutex_);
    result.audio_held_peak_seconds = audio_queued_peak_ + writer->audio_held_peak_seconds();
    writer.reset();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result.model_frames = model_frames_;
  }
  try {
    output.commit();
  } catch (const subject_worker::StagedOutput::Failure& e) {
    throw Error(e.what());
  }
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

std::function<void(const AudioChunk&)> Pipeline::send_audio(Reader& reader,
                                                            Writer* writer) {
  // The audio goes to the writer as it is read, never held until the next frame.
  reader.set_audio_sink(
      [this](std::shared_ptr<AudioChunk> chunk, double start, double seconds) {
        queue_audio(std::move(chunk), start, seconds);
      },
      kAudioChunkSeconds);
  Writer* audio_writer = writer != nullptr && writer->copies_audio() ? writer : nullptr;
  return [audio_writer](const AudioChunk& chunk) {
    if (audio_writer != nullptr) audio_writer->write_audio(chunk);
  };
}

Pipeline::Threads::Threads(Pipeline& p, Reader& reader) : p_(p) {
  threads_.emplace_back([&p, &reader] { p.decode_all(reader); });
  for (size_t i = 0; i < p.maskers_.size(); ++i) {
    threads_.emplace_back([&p, i] { p.mask_all(i); });
  }
}

Pipeline::Threads::~Threads() {
  {
    std::lock_guard<std::mutex> lock(p_.mutex_);
    p_.stop_ = true;
    p_.changed_.notify_all();
  }
  for (std::thread& t : threads_) t.join();
}

int64_t Pipeline::write_frames(int64_t total, subject_worker::StagedOutput& output,
                               Writer* writer,
                               const std::function<void(const AudioChunk&)>& write_audio,
                               const std::function<void(const CutProgress&)>& progress,
                               std::chrono::steady_clock::time_point start) {
  CutProgress status;
  status.total = total;
  MaskScratch scratch;
  ItemPtr previous;
  ItemPtr current = take(0, write_audio);
  while (current) {
    ItemPtr next =
        options_.smooth ? take(current->frame.index + 1, write_audio) : nullptr;
    const uint8_t* mask = final_mask(*current, previous.get(), next.get(), scratch);
    const Frame& f = current->frame;
    if (writer == nullptr) {
      char name[32];
      std::snprintf(name, sizeof name, "/frame-%06lld.png",
                    static_cast<long long>(f.index + 1));
      write_cutout_png(output.path() + name, f, mask);
    } else {
      writer->write(f, mask);
    }
    status.done = f.index + 1;
    status.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status.total < status.done) status.total = status.done;
    if (progress) progress(status);
    recycle(std::move(previous));
    const int64_t following = f.index + 1;
    // Only smoothing looks back at the frame before.
    if (options_.smooth) {
      previous = std::move(current);
      current = std::move(next);
    } else {
      recycle(std::move(current));
      current = take(following, write_audio);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (error_) std::rethrow_exception(error_);
  return status.done;
}

const uint8_t* Pipeline::final_mask(Item& current, const Item* previous, const Item* next,
                                    MaskScratch& scratch) const {
  const Frame& f = current.frame;
  const uint8_t* mask = current.mask.data();
  if (options_.smooth) {
    const size_t n = current.mask.size();
    scratch.smoothed.resize(n);
    scratch.before.resize(n);
    scratch.after.resize(n);
    if (previous) {
      shift_mask(previous->mask.data(), f.width, f.height, current.from_previous,
                 scratch.before.data());
    }
    if (next) {
      const Shift back{-next->from_previous.dx, -next->from_previous.dy};
      shift_mask(next->mask.data(), f.width, f.height, back, scratch.after.data());
    }
    smooth_masks(previous ? scratch.before.data() : mask, mask,
                 next ? scratch.after.data() : mask, static_cast<int64_t>(n),
                 scratch.smoothed.data());
    mask = scratch.smoothed.data();
  }
  if (options_.background >= 0) {
    over_background(current.frame, mask, options_.background);
    scratch.opaque.assign(current.mask.size(), 255);
    mask = scratch.opaque.data();
  }
  return mask;
}

}  // namespace

CutResult run_pipeline(const CutOptions& options, const std::vector<Masker*>& maskers,
                    const std::function<void(const CutProgress&)>& progress,
                    const std::atomic<bool>* cancel) {
  if (maskers.empty()) throw Error("no worker to make the masks");
  if (options.output.empty() == options.frames_dir.empty()) {
    throw Error("name either an output video or a folder for the frames");
  }
  if (options.mask_threshold < 0 || options.mask_threshold > 127 ||
      options.mask_feather < 0 || options.mask_feather > 1000)
    throw Error("the mask threshold is 0 to 127 and the feather 0 to 1000 pixels");
  if (options.background > 0xffffff || (options.background >= 0 && options.matte))
    throw Error("a background colour is for colour outputs, not for a matte");
  Pipeline pipeline(options, maskers, cancel);
  return pipeline.run(progress);
}

}  // namespace video
