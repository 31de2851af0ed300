// The GIMP 2.10 side of the plug-in, and with plugin.h and main.cc the only code that
// uses libgimp: it registers the two procedures, reads the layer's pixels, and puts the
// mask that subject_mask.h brings back into a layer mask or the selection (what it
// does as the GIMP 3 plug-in does is plugin_common.h).

#include "gimp/plugin.h"

#include <libgimp/gimpui.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gimp/subject_mask.h"

namespace subject_worker_gimp {
namespace {

constexpr char kCutOut[] = "plug-in-cut-out-subject";
constexpr char kSelect[] = "plug-in-select-subject";

struct Layer {
  gint32 id;
  gint width, height, x, y;  // size, and offsets on the canvas
};

Layer layer_of(gint32 drawable, const char* command) {
  gint32 id =
      gimp_item_is_layer_mask(drawable) ? gimp_layer_from_mask(drawable) : drawable;
  if (!gimp_item_is_layer(id))
    throw Failure(std::string(command) +
                  " works on a layer: choose one in the Layers dialog.");
  Layer layer{id, gimp_drawable_width(id), gimp_drawable_height(id), 0, 0};
  gimp_drawable_offsets(id, &layer.x, &layer.y);
  return layer;
}

// The layer's subject mask, layer.width x layer.height bytes. Changes nothing in GIMP.
std::vector<std::uint8_t> subject_of_layer(const Layer& layer) {
  gimp_progress_init("Finding the subject…");
  return subject_of(
      layer.width, layer.height,
      [&] {
        gegl_init(nullptr, nullptr);  // loads GEGL's modules: a while, as the worker starts
        return gimp_drawable_get_buffer(layer.id);
      },
      [](double done) { gimp_progress_update(done); });
}

GimpPDBStatusType cut_out(GimpRunMode mode, gint32 image, gint32 drawable,
                          const AskToReplace& ask) {
  const Layer layer = layer_of(drawable, "Cut Out Subject");
  if (gimp_layer_get_mask(layer.id) != -1) {
    const Answer answer =
        mode == GIMP_RUN_NONINTERACTIVE ? Answer::kNoOneToAsk : ask(layer.id);
    if (answer == Answer::kNoOneToAsk)
      throw Failure(
          "This layer has a layer mask already. Apply or delete it first; run "
          "from the menu, Cut Out Subject offers to replace it.");
    if (answer != Answer::kReplace) return GIMP_PDB_CANCEL;
  }
  const std::vector<std::uint8_t> mask = subject_of_layer(layer);

  gimp_image_undo_group_start(image);
  if (gimp_layer_get_mask(layer.id) != -1)
    gimp_layer_remove_mask(layer.id, GIMP_MASK_DISCARD);
  if (!gimp_drawable_has_alpha(layer.id)) gimp_layer_add_alpha(layer.id);
  const gint32 layer_mask = gimp_layer_create_mask(layer.id, GIMP_ADD_MASK_BLACK);
  gimp_layer_add_mask(layer.id, layer_mask);
  {
    Buffer buffer(gimp_drawable_get_buffer(layer_mask));
    set_mask(buffer.get(), gimp_drawable_get_format(layer_mask), 0, 0, layer.width,
             layer.height, mask.data(), layer.width);
  }
  gimp_drawable_update(layer_mask, 0, 0, layer.width, layer.height);
  gimp_image_undo_group_end(image);
  return GIMP_PDB_SUCCESS;
}

GimpPDBStatusType select_the_subject(gint32 image, gint32 drawable) {
  const Layer layer = layer_of(drawable, "Select Subject");
  // The part of the layer on the canvas; the selection holds nothing beyond it.
  const gint x0 = std::max(layer.x, 0), y0 = std::max(layer.y, 0);
  const gint x1 = std::min(layer.x + layer.width, gimp_image_width(image));
  const gint y1 = std::min(layer.y + layer.height, gimp_image_height(image));
  if (x0 >= x1 || y0 >= y1)
    throw Failure("This layer lies outside the canvas: there is nothing to select.");

  const std::vector<std::uint8_t> mask = subject_of_layer(layer);
  const std::uint8_t* visible =
      mask.data() + static_cast<size_t>(y0 - layer.y) * layer.width + (x0 - layer.x);
  bool found = false;
  for (gint y = 0; y < y1 - y0 && !found; ++y) {
    const std::uint8_t* row = visible + static_cast<size_t>(y) * layer.width;
    found = std::any_of(row, row + (x1 - x0), [](std::uint8_t v) { return v != 0; });
  }
  if (!found) throw Failure(kNoSubjectMessage);

  // The whole selection is written, as one undo step, through its shadow buffer.
  const gint32 selection = gimp_image_get_selection(image);
  gimp_image_undo_group_start(image);
  {
    Buffer shadow(gimp_drawable_get_shadow_buffer(selection));
    gegl_buffer_clear(shadow.get(), nullptr);
    set_mask(shadow.get(), gimp_drawable_get_format(selection), x0, y0, x1 - x0, y1 - y0,
             visible, layer.width);
  }
  gimp_drawable_merge_shadow(selection, TRUE);
  gimp_drawable_update(selection, 0, 0, gimp_image_width(image),
                       gimp_image_height(image));
  gimp_image_undo_group_end(image);
  return GIMP_PDB_SUCCESS;
}

gchar* text(const char* s) { return const_cast<gchar*>(s); }

void query() {
  static const GimpParamDef args[] = {
      {GIMP_PDB_INT32, text("run-mode"),
       text("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
      {GIMP_PDB_IMAGE, text("image"), text("Input image")},
      {GIMP_PDB_DRAWABLE, text("drawable"), text("The layer (or its layer mask)")},
  };
  gimp_install_procedure(
      kCutOut, "Mask the layer's background out, keeping the subject",
      "Adds a layer mask to the layer that shows its subject (a person, an animal, an "
      "object) and hides the background, with soft edges. The layer's pixels are not "
      "changed; an alpha channel is added if the layer has none. subject-worker finds "
      "the subject on this computer. A layer mask that is already there is replaced only "
      "after asking, and never when run from a script.",
      "subject-worker", "subject-worker", "2026", "Cut Out _Subject",
      "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN, G_N_ELEMENTS(args), 0, args, nullptr);
  gimp_plugin_menu_register(kCutOut, "<Image>/Layer/Transparency");

  gimp_install_procedure(
      kSelect, "Select the layer's subject",
      "Replaces the selection with the subject of the layer (a person, an animal, an "
      "object), graded at its edges. subject-worker finds the subject on this computer.",
      "subject-worker", "subject-worker", "2026", "S_ubject", "RGB*, GRAY*, INDEXED*",
      GIMP_PLUGIN, G_N_ELEMENTS(args), 0, args, nullptr);
  gimp_plugin_menu_register(kSelect, "<Image>/Select");
}

void run(const gchar* name, gint nparams, const GimpParam* params, gint* nreturn_vals,
         GimpParam** return_vals) {
  static GimpParam values[2];
  static std::string message;
  *return_vals = values;
  *nreturn_vals = 1;
  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
  if (nparams < 3) return;

  const auto mode = static_cast<GimpRunMode>(params[0].data.d_int32);
  const gint32 image = params[1].data.d_image;
  const gint32 drawable = params[2].data.d_drawable;
  const Outcome outcome = std::strcmp(name, kCutOut) == 0
                              ? cut_out_subject(mode, image, drawable, ask_in_dialog)
                              : select_subject(image, drawable);
  values[0].data.d_status = outcome.status;
  message = outcome.message;
  if (!message.empty()) {
    values[1].type = GIMP_PDB_STRING;
    values[1].data.d_string = message.data();
    *nreturn_vals = 2;
  }
  if (outcome.status == GIMP_PDB_SUCCESS && mode != GIMP_RUN_NONINTERACTIVE)
    gimp_displays_flush();
}

}  // namespace

Answer ask_in_dialog(gint32 layer) {
  // Without a display (gimp-console) there is no one to ask.
  if (!gtk_init_check(nullptr, nullptr)) return Answer::kNoOneToAsk;
  gimp_ui_init("subject-worker-gimp", FALSE);
  gchar* name = gimp_item_get_name(layer);
  const Answer answer = ask_to_replace(name);
  g_free(name);
  return answer;
}

Outcome cut_out_subject(GimpRunMode mode, gint32 image, gint32 drawable,
                        const AskToReplace& ask) {
  return outcome_of([&] { return cut_out(mode, image, drawable, ask); });
}

Outcome select_subject(gint32 image, gint32 drawable) {
  return outcome_of([&] { return select_the_subject(image, drawable); });
}

const GimpPlugInInfo kPlugInInfo = {nullptr, nullptr, query, run};

}  // namespace subject_worker_gimp
