// The GIMP plug-in's work that needs no GIMP: a layer's pixels become a BGRA frame in a
// private temporary folder, subject-worker's mask job turns it into a mask through the
// client library, and the mask comes back as bytes. Nothing here includes libgimp, so
// a port of the plug-in to another GIMP version replaces plugin.cc alone.
//
//   subject_worker::Client client({subject_worker_gimp::locate_worker(places)});
//   subject_worker_gimp::LayerFrame frame(width, height);
//   subject_worker_gimp::WorkerStart start(client);  // meanwhile, read the pixels:
//   for (...) frame.add_rows(rgba_rows, count);    // top to bottom
//   start.wait();
//   std::vector<std::uint8_t> mask = frame.mask(client);
//
// Every failure is a Failure whose message a person can read in GIMP.

#ifndef SUBJECT_WORKER_GIMP_SUBJECT_MASK_H_
#define SUBJECT_WORKER_GIMP_SUBJECT_MASK_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/file_descriptor.h"
#include "client/host_files.h"

namespace subject_worker {
class Client;
}

namespace subject_worker_gimp {

// Why the plug-in did nothing; what() is the message GIMP shows.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kNoSubjectMessage[] = "No subject found in this layer.";

// The largest frame that subject-worker's mask job takes, in pixels (16383 x 16383).
inline constexpr std::int64_t kMaxPixels = std::int64_t{16383} * 16383;

// Starts `client`'s worker on a thread of its own, so that the caller can read the
// layer's pixels while the worker gets ready (it runs its model once first, about a
// second). Every descriptor of this process above stderr is made close-on-exec first,
// so that the worker holds none of GIMP's pipes. The destructor waits for the start.
// REQUIRES: `client` is not used until wait() returns, and outlives this object.
class WorkerStart {
 public:
  explicit WorkerStart(subject_worker::Client& client);
  ~WorkerStart();
  WorkerStart(const WorkerStart&) = delete;
  WorkerStart& operator=(const WorkerStart&) = delete;

  // Waits until the worker is ready. Throws Failure when it could not be started.
  void wait();

 private:
  std::string failed_;
  std::thread thread_;
};

// One layer's pixels on their way to the worker: a frame file of width x height BGRA
// pixels in a folder of its own (mode 0700) under $TMPDIR, or /tmp when TMPDIR is unset
// or empty. The folder and its files are removed when the object goes, on every path.
// A process killed before that leaves its folder; the next LayerFrame removes it.
class LayerFrame {
 public:
  // Throws Failure when the layer is too large (see kMaxPixels) or when the folder or
  // the frame file cannot be made.
  // REQUIRES: width > 0, height > 0.
  LayerFrame(std::int64_t width, std::int64_t height);
  ~LayerFrame();
  LayerFrame(const LayerFrame&) = delete;
  LayerFrame& operator=(const LayerFrame&) = delete;

  // Appends `rows` rows of `width` pixels, 4 bytes each in R, G, B, A order, rows
  // packed, below the rows added before. Throws Failure when the file cannot be written.
  // REQUIRES: no more than `height` rows in all; `rgba` holds rows x width x 4 bytes.
  void add_rows(const std::uint8_t* rgba, std::int64_t rows);

  // Has `client`'s worker mask the frame and returns the mask: width x height bytes, row
  // by row, from 0 (background) to 255 (subject). Throws Failure with kNoSubjectMessage
  // when every byte is 0, and with what went wrong when there is no mask.
  // REQUIRES: all `height` rows added.
  std::vector<std::uint8_t> mask(subject_worker::Client& client);

 private:
  std::int64_t width_;
  std::int64_t height_;
  std::int64_t rows_ = 0;
  std::string root_;                       // $TMPDIR, or /tmp
  subject_worker::PrivateFolder folder_;   // root_/subject-worker-gimp-PID-XXXXXX
  subject_worker::FileDescriptor fd_;      // the frame file, open until mask()
  std::vector<std::uint8_t> bgra_;
};

}  // namespace subject_worker_gimp

#endif  // SUBJECT_WORKER_GIMP_SUBJECT_MASK_H_
