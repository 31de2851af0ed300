// The libgimp side of the GIMP 2.10 plug-in (plugin.cc): its two procedures, and
// kPlugInInfo for gimp_main (main.cc). Cut Out Subject takes the question that it asks
// before it replaces a layer mask as an argument: the plug-in asks in a dialog, a test
// answers in its place, without a display.
//
//   Layer > Transparency > Cut Out Subject   plug-in-cut-out-subject
//   Select > Subject                         plug-in-select-subject
//
// Both work on the drawable's layer. On failure they change nothing and return an
// execution error whose message GIMP shows.

#ifndef SUBJECT_WORKER_GIMP_PLUGIN_H_
#define SUBJECT_WORKER_GIMP_PLUGIN_H_

#include <libgimp/gimp.h>

#include <functional>

#include "gimp/plugin_common.h"

namespace subject_worker_gimp {

using AskToReplace = std::function<Answer(gint32 layer)>;

// Asks in a GTK dialog over GIMP's window. kNoOneToAsk when there is no display.
Answer ask_in_dialog(gint32 layer);

// Cut Out Subject on `drawable` (a layer, or its layer mask) of `image`. When the
// layer has a layer mask already, a GIMP_RUN_NONINTERACTIVE call fails; any other asks
// `ask`, and leaves the layer as it was (GIMP_PDB_CANCEL) unless it answers kReplace.
Outcome cut_out_subject(GimpRunMode mode, gint32 image, gint32 drawable,
                        const AskToReplace& ask);

// Select > Subject on `drawable` of `image`.
Outcome select_subject(gint32 image, gint32 drawable);

// Registers both procedures and runs them, Cut Out Subject with ask_in_dialog.
extern const GimpPlugInInfo kPlugInInfo;

}  // namespace subject_worker_gimp

#endif  // SUBJECT_WORKER_GIMP_PLUGIN_H_
