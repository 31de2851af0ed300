// What the GIMP 2.10 plug-in (plugin.cc) and the GIMP 3 plug-in (gimp3/plugin.cc) do
// alike: a layer's subject found from its pixels in a GEGL buffer, a mask written into
// the buffer of a layer mask or the selection, a procedure's failure turned into GIMP's
// status and a message, and the question asked before a layer mask is replaced.
// plugin_common.cc is built into each plug-in against its own libgimp (the calls it
// makes read the same in 2.10 and 3.0).

#ifndef SUBJECT_WORKER_GIMP_PLUGIN_COMMON_H_
#define SUBJECT_WORKER_GIMP_PLUGIN_COMMON_H_

#include <libgimp/gimp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "gimp/subject_mask.h"

namespace subject_worker_gimp {

struct BufferUnref {
  void operator()(GeglBuffer* buffer) const { g_object_unref(buffer); }
};
using Buffer = std::unique_ptr<GeglBuffer, BufferUnref>;

// The answer to "Replace the layer mask of this layer?".
enum class Answer { kReplace, kKeep, kNoOneToAsk };

// How a procedure ended: GIMP's status, and a message for a person when it failed.
struct Outcome {
  GimpPDBStatusType status;
  std::string message;
};

// The subject mask of a width x height layer, width x height bytes. The worker is
// started first; `open_pixels` then gives the layer's pixels (the caller's own buffer,
// released here), read in strips while `progress` hears how far the reading and the
// worker are, from 0 to 1. Changes nothing in GIMP.
std::vector<std::uint8_t> subject_of(gint width, gint height,
                                     const std::function<GeglBuffer*()>& open_pixels,
                                     const std::function<void(double)>& progress);

// Writes w x h mask bytes (rows `stride` apart) at (x, y) of `buffer`, a buffer of a
// mask or channel in the format `native`: each byte b becomes b / 255 of full in that
// format's own encoding, at any precision, so that an 8-bit mask holds the bytes as
// they are.
void set_mask(GeglBuffer* buffer, const Babl* native, gint x, gint y, gint w, gint h,
              const std::uint8_t* bytes, gint stride);

// Asks "Replace the layer mask of “NAME”?" in a modal GTK dialog over GIMP's window
// (GTK and libgimpui set up by the caller): kReplace or kKeep.
Answer ask_to_replace(const char* layer_name);

// Runs `procedure`, which returns GIMP's status, turning what it throws into a message.
template <typename Procedure>
Outcome outcome_of(Procedure procedure) {
  Outcome outcome{GIMP_PDB_EXECUTION_ERROR, ""};
  try {
    outcome.status = procedure();
  } catch (const Failure& failure) {
    outcome.message = failure.what();
  } catch (const std::bad_alloc&) {
    outcome.message = "There is not enough memory for this layer.";
  } catch (const std::exception& e) {
    outcome.message = e.what();
  }
  return outcome;
}

}  // namespace subject_worker_gimp

#endif  // SUBJECT_WORKER_GIMP_PLUGIN_COMMON_H_
