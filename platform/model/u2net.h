#ifndef SUBJECT_WORKER_PLATFORM_MODEL_U2NET_H_
#define SUBJECT_WORKER_PLATFORM_MODEL_U2NET_H_

// The segmentation that the worker runs: U^2-Net (small) on ONNX Runtime. How and
// why the model runs in parts: README.md beside this file.

#include <memory>

#include "platform/pixels.h"
#include "platform/segmentation.h"

namespace platform {

// The model's input and output side: it sees every picture at 320 x 320.
constexpr int kModelSide = 320;

// The picture as the model was trained to see it, as run() gives it to the model:
// shrunk to kModelSide x kModelSide (shrink_to_planes), scaled by its largest value,
// then normalised per channel. Writes 3 planes of kModelSide x kModelSide floats, in
// R, G, B order, into `input`. Also for tools that run the model file themselves.
// REQUIRES: as run(); input holds 3 x kModelSide x kModelSide floats.
void model_input(ConstPixelView picture, float* input);

// The U^2-Net (small) model on ONNX Runtime, from the model built into the
// executable. Make it once per process: it loads the model, starts its threads and
// runs once so that the first request runs at full speed. A model that fails to load
// is reported by every run() as an Error. The runtime runs with the settings chosen
// for the worker (u2net_settings.h has the others, for studies and tests).
std::unique_ptr<Segmentation> make_segmentation();

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_MODEL_U2NET_H_
