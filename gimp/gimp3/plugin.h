// The libgimp 3.0 side of the GIMP 3 plug-in (plugin.cc): its two image procedures on a
// GimpPlugIn, and the type that main.cc hands to gimp_main. Cut Out Subject takes the
// question that it asks before it replaces a layer mask as an argument: the plug-in
// asks in a dialog, a test answers in its place, without a display.
//
//   Layer > Transparency > Cut Out Subject   plug-in-cut-out-subject
//   Select > Subject                         plug-in-select-subject
//
// Both work on the selected layers (a selected layer mask stands for its layer): Cut
// Out Subject gives each its own layer mask, Select Subject selects the subjects of all
// of them. Each is one undo step. On failure they change nothing and return an
// execution error whose message GIMP shows.

#ifndef SUBJECT_WORKER_GIMP_GIMP3_PLUGIN_H_
#define SUBJECT_WORKER_GIMP_GIMP3_PLUGIN_H_

#include <libgimp/gimp.h>

#include <functional>

#include "gimp/plugin_common.h"

namespace subject_worker_gimp3 {

using subject_worker_gimp::Answer;
using subject_worker_gimp::Outcome;
using AskToReplace = std::function<Answer(GimpLayer* layer)>;

// Asks in a GTK dialog over GIMP's window. kNoOneToAsk when there is no display.
Answer ask_in_dialog(GimpLayer* layer);

// Cut Out Subject on `drawables` (layers or their layer masks, nullptr-terminated) of
// `image`. For each layer that has a layer mask already, a GIMP_RUN_NONINTERACTIVE call
// fails; any other asks `ask`, and leaves every layer as it was (GIMP_PDB_CANCEL)
// unless it answers kReplace.
Outcome cut_out_subject(GimpRunMode mode, GimpImage* image, GimpDrawable** drawables,
                        const AskToReplace& ask);

// Select > Subject on `drawables` (nullptr-terminated) of `image`.
Outcome select_subject(GimpImage* image, GimpDrawable** drawables);

// The plug-in's GimpPlugIn type: both procedures, Cut Out Subject with ask_in_dialog.
GType plug_in_type();

}  // namespace subject_worker_gimp3

#endif  // SUBJECT_WORKER_GIMP_GIMP3_PLUGIN_H_
