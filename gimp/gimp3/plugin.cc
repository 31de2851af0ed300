// The GIMP 3 side of the plug-in, and with plugin.h and main.cc the only code of it that
// uses libgimp 3.0: a GimpPlugIn with the two image procedures, which read the selected
// layers' pixels through GEGL buffers and put the masks that subject_mask.h brings back
// into layer masks or the selection. What it does as the GIMP 2.10 plug-in does is
// gimp/plugin_common.h, the frame exchange with the worker gimp/subject_mask.h.

#include "gimp/gimp3/plugin.h"

#include <libgimp/gimpui.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gimp/subject_mask.h"

namespace subject_worker_gimp3 {
namespace {

using subject_worker_gimp::Buffer;
using subject_worker_gimp::Failure;
using subject_worker_gimp::outcome_of;
using subject_worker_gimp::set_mask;

constexpr char kCutOut[] = "plug-in-cut-out-subject";
constexpr char kSelect[] = "plug-in-select-subject";

struct Layer {
  GimpLayer* layer;
  gint width, height, x, y;  // size, and offsets on the canvas
};

// The distinct layers of `drawables`, a layer mask standing for its layer.
std::vector<Layer> layers_of(GimpDrawable** drawables, const char* command) {
  std::vector<Layer> layers;
  for (GimpDrawable** d = drawables; d && *d; ++d) {
    GimpLayer* layer = GIMP_IS_LAYER_MASK(*d) ? gimp_layer_from_mask(GIMP_LAYER_MASK(*d))
                       : GIMP_IS_LAYER(*d)    ? GIMP_LAYER(*d)
                                              : nullptr;
    if (!layer) layers.clear();
    if (!layer) break;
    if (std::any_of(layers.begin(), layers.end(),
                    [&](const Layer& l) { return l.layer == layer; }))
      continue;
    Layer l{layer, gimp_drawable_get_width(GIMP_DRAWABLE(layer)),
            gimp_drawable_get_height(GIMP_DRAWABLE(layer)), 0, 0};
    gimp_drawable_get_offsets(GIMP_DRAWABLE(layer), &l.x, &l.y);
    layers.push_back(l);
  }
  if (layers.empty())
    throw Failure(std::string(command) +
                  " works on a layer: choose one in the Layers dialog.");
  return layers;
}

// The layer's subject mask, layer.width x layer.height bytes. Changes nothing in GIMP.
// The progress bar runs from `from` to `to`.
std::vector<std::uint8_t> subject_of_layer(const Layer& layer, double from, double to) {
  return subject_worker_gimp::subject_of(
      layer.width, layer.height,
      [&] { return gimp_drawable_get_buffer(GIMP_DRAWABLE(layer.layer)); },
      [&](double done) { gimp_progress_update(from + (to - from) * done); });
}

GimpPDBStatusType cut_out(GimpRunMode mode, GimpImage* image, GimpDrawable** drawables,
                          const AskToReplace& ask) {
  const std::vector<Layer> layers = layers_of(drawables, "Cut Out Subject");
  for (const Layer& layer : layers) {
    if (!gimp_layer_get_mask(layer.layer)) continue;
    const Answer answer =
        mode == GIMP_RUN_NONINTERACTIVE ? Answer::kNoOneToAsk : ask(layer.layer);
    if (answer == Answer::kNoOneToAsk)
      throw Failure(
          "This layer has a layer mask already. Apply or delete it first; run "
          "from the menu, Cut Out Subject offers to replace it.");
    if (answer != Answer::kReplace) return GIMP_PDB_CANCEL;
  }
  gimp_progress_init("Finding the subject…");
  std::vector<std::vector<std::uint8_t>> masks;
  for (size_t i = 0; i < layers.size(); ++i)
    masks.push_back(subject_of_layer(layers[i], static_cast<double>(i) / layers.size(),
                               static_cast<double>(i + 1) / layers.size()));

  gimp_image_undo_group_start(image);
  for (size_t i = 0; i < layers.size(); ++i) {
    const Layer& layer = layers[i];
    if (gimp_layer_get_mask(layer.layer))
      gimp_layer_remove_mask(layer.layer, GIMP_MASK_DISCARD);
    if (!gimp_drawable_has_alpha(GIMP_DRAWABLE(layer.layer)))
      gimp_layer_add_alpha(layer.layer);
    GimpLayerMask* layer_mask = gimp_layer_create_mask(layer.layer, GIMP_ADD_MASK_BLACK);
    gimp_layer_add_mask(layer.layer, layer_mask);
    GimpDrawable* drawable = GIMP_DRAWABLE(layer_mask);
    {
      Buffer buffer(gimp_drawable_get_buffer(drawable));
      set_mask(buffer.get(), gimp_drawable_get_format(drawable), 0, 0, layer.width,
               layer.height, masks[i].data(), layer.width);
    }
    gimp_drawable_update(drawable, 0, 0, layer.width, layer.height);
  }
  gimp_image_undo_group_end(image);
  return GIMP_PDB_SUCCESS;
}

GimpPDBStatusType select_the_subject(GimpImage* image, GimpDrawable** drawables) {
  const std::vector<Layer> layers = layers_of(drawables, "Select Subject");
  const gint width = gimp_image_get_width(image), height = gimp_image_get_height(image);
  // The part of each layer on the canvas; the selection holds nothing beyond them.
  struct Visible {
    gint x0, y0, x1, y1;
  };
  std::vector<Visible> visible;
  for (const Layer& layer : layers) {
    const Visible v = {std::max(layer.x, 0), std::max(layer.y, 0),
                       std::min(layer.x + layer.width, width),
                       std::min(layer.y + layer.height, height)};
    if (v.x0 < v.x1 && v.y0 < v.y1)
      visible.push_back(v);
    else
      visible.push_back({0, 0, 0, 0});
  }
  if (std::all_of(visible.begin(), visible.end(),
                  [](const Visible& v) { return v.x0 >= v.x1; }))
    throw Failure(
        layers.size() == 1
            ? "This layer lies outside the canvas: there is nothing to select."
            : "These layers lie outside the canvas: there is nothing to select.");

  // The subjects of all the layers, the highest value where they overlap, over the
  // rectangle that holds their visible parts.
  Visible all = {width, height, 0, 0};
  for (const Visible& v : visible)
    if (v.x0 < v.x1)
      all = {std::min(all.x0, v.x0), std::min(all.y0, v.y0), std::max(all.x1, v.x1),
             std::max(all.y1, v.y1)};
  const gint w = all.x1 - all.x0, h = all.y1 - all.y0;
  std::vector<std::uint8_t> selected(static_cast<size_t>(w) * h, 0);
  gimp_progress_init("Finding the subject…");
  bool found = false;
  for (size_t i = 0; i < layers.size(); ++i) {
    const Layer& layer = layers[i];
    const Visible& v = visible[i];
    if (v.x0 >= v.x1) continue;
    const std::vector<std::uint8_t> mask =
        subject_of_layer(layer, static_cast<double>(i) / layers.size(),
                   static_cast<double>(i + 1) / layers.size());
    for (gint y = v.y0; y < v.y1; ++y) {
      const std::uint8_t* from =
          mask.data() + static_cast<size_t>(y - layer.y) * layer.width + (v.x0 - layer.x);
      std::uint8_t* to =
          selected.data() + static_cast<size_t>(y - all.y0) * w + (v.x0 - all.x0);
      for (gint x = 0; x < v.x1 - v.x0; ++x) {
        found = found || from[x] != 0;
        to[x] = std::max(to[x], from[x]);
      }
    }
  }
  if (!found) throw Failure(subject_worker_gimp::kNoSubjectMessage);

  // The whole selection is written, as one undo step, through its shadow buffer.
  GimpDrawable* selection = GIMP_DRAWABLE(gimp_image_get_selection(image));
  gimp_image_undo_group_start(image);
  {
    Buffer shadow(gimp_drawable_get_shadow_buffer(selection));
    gegl_buffer_clear(shadow.get(), nullptr);
    set_mask(shadow.get(), gimp_drawable_get_format(selection), all.x0, all.y0, w, h,
             selected.data(), w);
  }
  gimp_drawable_merge_shadow(selection, TRUE);
  gimp_drawable_update(selection, 0, 0, width, height);
  gimp_image_undo_group_end(image);
  return GIMP_PDB_SUCCESS;
}

GimpValueArray* run(GimpProcedure* procedure, GimpRunMode mode, GimpImage* image,
                    GimpDrawable** drawables, GimpProcedureConfig*, gpointer) {
  const char* name = gimp_procedure_get_name(procedure);
  const Outcome outcome = std::strcmp(name, kCutOut) == 0
                              ? cut_out_subject(mode, image, drawables, ask_in_dialog)
                              : select_subject(image, drawables);
  if (outcome.status == GIMP_PDB_SUCCESS && mode != GIMP_RUN_NONINTERACTIVE)
    gimp_displays_flush();
  GError* error = nullptr;
  if (!outcome.message.empty())
    error = g_error_new_literal(GIMP_PLUG_IN_ERROR, 0, outcome.message.c_str());
  return gimp_procedure_new_return_values(procedure, outcome.status, error);
}

// The GimpPlugIn subclass.
struct PlugIn {
  GimpPlugIn parent_instance;
};
struct PlugInClass {
  GimpPlugInClass parent_class;
};

GList* query_procedures(GimpPlugIn*) {
  GList* names = g_list_append(nullptr, g_strdup(kCutOut));
  return g_list_append(names, g_strdup(kSelect));
}

GimpProcedure* create_procedure(GimpPlugIn* plug_in, const gchar* name) {
  const bool cut_out = std::strcmp(name, kCutOut) == 0;
  if (!cut_out && std::strcmp(name, kSelect) != 0) return nullptr;
  GimpProcedure* procedure = gimp_image_procedure_new(
      plug_in, name, GIMP_PDB_PROC_TYPE_PLUGIN, run, nullptr, nullptr);
  gimp_procedure_set_image_types(procedure, "RGB*, GRAY*, INDEXED*");
  gimp_procedure_set_sensitivity_mask(
      procedure, GIMP_PROCEDURE_SENSITIVE_DRAWABLE | GIMP_PROCEDURE_SENSITIVE_DRAWABLES);
  gimp_procedure_set_attribution(procedure, "subject-worker", "subject-worker", "2026");
  if (cut_out) {
    gimp_procedure_set_menu_label(procedure, "Cut Out _Subject");
    gimp_procedure_add_menu_path(procedure, "<Image>/Layer/Transparency");
    gimp_procedure_set_documentation(
        procedure, "Mask the layer's background out, keeping the subject",
        "Adds a layer mask to each selected layer that shows its subject (a person, an "
        "animal, an object) and hides the background, with soft edges. The layer's "
        "pixels are not changed; an alpha channel is added if the layer has none. "
        "subject-worker finds the subject on this computer. A layer mask that is already "
        "there is replaced only after asking, and never when run from a script.",
        name);
  } else {
    gimp_procedure_set_menu_label(procedure, "S_ubject");
    gimp_procedure_add_menu_path(procedure, "<Image>/Select");
    gimp_procedure_set_documentation(
        procedure, "Select the layer's subject",
        "Replaces the selection with the subject of the selected layers (a person, an "
        "animal, an object), graded at its edges. subject-worker finds the subject on "
        "this computer.",
        name);
  }
  return procedure;
}

void plug_in_class_init(gpointer klass, gpointer) {
  GimpPlugInClass* plug_in = GIMP_PLUG_IN_CLASS(klass);
  plug_in->query_procedures = query_procedures;
  plug_in->create_procedure = create_procedure;
}

}  // namespace

Answer ask_in_dialog(GimpLayer* layer) {
  // Without a display (gimp-console) there is no one to ask.
  if (!gtk_init_check(nullptr, nullptr)) return Answer::kNoOneToAsk;
  gimp_ui_init("subject-worker-gimp");
  gchar* name = gimp_item_get_name(GIMP_ITEM(layer));
  const Answer answer = subject_worker_gimp::ask_to_replace(name);
  g_free(name);
  return answer;
}

Outcome cut_out_subject(GimpRunMode mode, GimpImage* image, GimpDrawable** drawables,
                        const AskToReplace& ask) {
  return outcome_of([&] { return cut_out(mode, image, drawables, ask); });
}

Outcome select_subject(GimpImage* image, GimpDrawable** drawables) {
  return outcome_of([&] { return select_the_subject(image, drawables); });
}

GType plug_in_type() {
  static GType type = 0;
  if (type == 0)
    type = g_type_register_static_simple(GIMP_TYPE_PLUG_IN, "SubjectWorkerPlugIn",
                                         sizeof(PlugInClass), plug_in_class_init,
                                         sizeof(PlugIn), nullptr, GTypeFlags(0));
  return type;
}

}  // namespace subject_worker_gimp3
