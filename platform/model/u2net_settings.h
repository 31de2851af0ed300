#ifndef SUBJECT_WORKER_PLATFORM_MODEL_U2NET_SETTINGS_H_
#define SUBJECT_WORKER_PLATFORM_MODEL_U2NET_SETTINGS_H_

// The model's runtime options, for the studies and tests that run it otherwise than
// the worker does. The worker sets none of them: it calls make_segmentation() of
// u2net.h, which runs with the defaults below.

#include <memory>
#include <string>

#include "platform/model/u2net.h"
#include "platform/segmentation.h"

namespace platform {

// How the model runs: the runtime's options that change speed and memory. The
// defaults are what the worker runs with, chosen by studies/model_settings.cc: the
// same mask bytes as every other combination with full graph optimisation, at the
// same speed, with the least resident memory.
struct ModelSettings {
  int threads = 2;             // threads of one run (the machine's cores)
  bool spinning = false;       // idle threads spin instead of sleeping
  bool shared_threads = true;  // the parts' sessions share one pool of threads
  int optimisation = 99;       // graph optimisation: 0 none, 1, 2, 99 all
  // The runtime's own caching allocator. Off, each run's tensors are mapped for the
  // run and handed back after it, but for the largest block, which a run on a small
  // picture leaves for the next one (Segmentation::rest() hands it back).
  bool arena = false;
  // With the arena off: large tensors on 2 MiB pages, and a block that one part of the
  // model frees kept for the next part in the same run.
  bool huge_pages = true;
  bool share_blocks = true;
  bool shrink_arena = false;   // the arena hands its free memory back after a run
  bool exact_arena = false;    // the arena grows by what is asked, not doubling
  bool memory_pattern = true;  // plan each run's memory as one block, from the first run
  bool prepacking = true;      // weights re-laid for the matrix kernels at load
  // Where the optimised graph is written once the session has made it, or "" (with
  // model_file only: the built-in model runs as several sessions).
  std::string save_optimised;
  // A model file to load, whole, instead of the built-in parts, or "" (with
  // optimisation 0, a graph saved through save_optimised runs as it was optimised).
  std::string model_file;
};

// The segmentation of make_segmentation(), run with `settings`.
std::unique_ptr<Segmentation> make_segmentation(const ModelSettings& settings);

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_MODEL_U2NET_SETTINGS_H_
