// The GIMP 3 probe for the tests: the procedures and files of the GIMP 2.10 probe
// (gimp/tests/probe.cc, which describes them), on libgimp 3.0. The run mode to call in
// is an argument of its own after the drawable: GIMP 3 runs a procedure that is called
// interactively with its last-used arguments, so the probe itself is always called
// non-interactively. The drawable given
// is passed on to the plug-in's image procedures as the one selected drawable, or, for
// plug-in-sw-probe-call-all, every selected layer of the image is.

#include <libgimp/gimp.h>

#include <cstring>
#include <functional>
#include <string>

#include "gimp/gimp3/plugin.h"
#include "gimp/tests/probe_files.h"

namespace {

namespace plugin = subject_worker_gimp3;

namespace probe = subject_worker_gimp_probe;

bool dump(GimpDrawable* drawable, const std::string& path, bool rgba) {
  GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
  const bool ok = probe::dump_buffer(
      buffer, rgba ? babl_format("R'G'B'A u8") : gimp_drawable_get_format(drawable),
      gimp_drawable_get_width(drawable), gimp_drawable_get_height(drawable), path);
  g_object_unref(buffer);
  return ok;
}

GimpLayerMask* mask_of(GimpDrawable* drawable) {
  return GIMP_IS_LAYER(drawable) ? gimp_layer_get_mask(GIMP_LAYER(drawable)) : nullptr;
}

// Runs `procedure`, then writes PREFIX.call (with `asked` when it is not negative),
// .state and the dumps.
bool record(const std::function<plugin::Outcome()>& procedure, const int& asked,
            GimpImage* image, GimpDrawable* drawable, const std::string& prefix,
            int dumps) {
  bool ok = probe::record_call(procedure, asked, prefix);
  GimpLayerMask* mask = mask_of(drawable);
  ok = probe::write_state(
           prefix + ".state",
           mask ? babl_get_name(gimp_drawable_get_format(GIMP_DRAWABLE(mask))) : nullptr,
           gimp_drawable_has_alpha(drawable), !gimp_selection_is_empty(image),
           gimp_image_undo_is_enabled(image)) &&
       ok;
  if (dumps & 1 && mask) ok = dump(GIMP_DRAWABLE(mask), prefix + ".mask", false) && ok;
  if (dumps & 2)
    ok = dump(GIMP_DRAWABLE(gimp_image_get_selection(image)), prefix + ".selection",
              false) &&
         ok;
  return ok;
}

// Calls the image procedure `name` through the PDB on `drawables`.
plugin::Outcome run_procedure(const char* name, GimpRunMode mode, GimpImage* image,
                              GimpDrawable** drawables) {
  GimpProcedure* procedure = gimp_pdb_lookup_procedure(gimp_get_pdb(), name);
  GimpValueArray* values =
      procedure ? gimp_procedure_run(procedure, "run-mode", mode, "image", image,
                                     "drawables", drawables, nullptr)
                : nullptr;
  plugin::Outcome outcome{GIMP_PDB_CALLING_ERROR, ""};
  const gint n = values ? gimp_value_array_length(values) : 0;
  if (n > 0)
    outcome.status = static_cast<GimpPDBStatusType>(GIMP_VALUES_GET_ENUM(values, 0));
  if (n > 1 && G_VALUE_HOLDS_STRING(gimp_value_array_index(values, 1)) &&
      GIMP_VALUES_GET_STRING(values, 1))
    outcome.message = GIMP_VALUES_GET_STRING(values, 1);
  if (values) gimp_value_array_unref(values);
  return outcome;
}

bool call(GimpRunMode mode, const char* procedure, GimpImage* image,
          GimpDrawable* drawable, const std::string& prefix, int dumps, bool all) {
  const int not_asked = -1;
  return record(
      [&] {
        GimpDrawable* one[] = {drawable, nullptr};
        if (!all) return run_procedure(procedure, mode, image, one);
        GimpLayer** layers = gimp_image_get_selected_layers(image);
        plugin::Outcome outcome = run_procedure(procedure, mode, image,
                                                reinterpret_cast<GimpDrawable**>(layers));
        g_free(layers);
        return outcome;
      },
      not_asked, image, drawable, prefix, dumps);
}

bool cut_out_answering(GimpRunMode mode, GimpImage* image, GimpDrawable* drawable,
                       const std::string& prefix, bool replace) {
  int asked = 0;
  const auto stand_in = [&](GimpLayer*) {
    ++asked;
    return replace ? plugin::Answer::kReplace : plugin::Answer::kKeep;
  };
  GimpDrawable* one[] = {drawable, nullptr};
  return record([&] { return plugin::cut_out_subject(mode, image, one, stand_in); },
                asked, image, drawable, prefix, 1);
}

GimpValueArray* run(GimpProcedure* procedure, GimpProcedureConfig* config, gpointer) {
  const std::string name = gimp_procedure_get_name(procedure);
  GimpRunMode mode = GIMP_RUN_NONINTERACTIVE;
  GimpImage* image = nullptr;
  GimpDrawable* drawable = nullptr;
  gchar* text = nullptr;
  gchar* prefix = nullptr;
  gint number = 0;
  g_object_get(config, "mode", &mode, "image", &image, "drawable", &drawable, "prefix",
               &prefix, "number", &number, nullptr);
  bool ok = false;
  if (name == "plug-in-sw-probe-call" || name == "plug-in-sw-probe-call-all") {
    g_object_get(config, "called", &text, nullptr);
    ok = call(mode, text, image, drawable, prefix, number,
              name == "plug-in-sw-probe-call-all");
  } else if (name == "plug-in-sw-probe-cut-out-answering") {
    ok = cut_out_answering(mode, image, drawable, prefix, number != 0);
  } else if (name == "plug-in-sw-probe-dump") {
    ok = dump(drawable, prefix, number != 0);
  }
  g_free(text);
  g_free(prefix);
  if (image) g_object_unref(image);
  if (drawable) g_object_unref(drawable);
  return gimp_procedure_new_return_values(
      procedure, ok ? GIMP_PDB_SUCCESS : GIMP_PDB_EXECUTION_ERROR, nullptr);
}

struct Probe {
  GimpPlugIn parent_instance;
};
struct ProbeClass {
  GimpPlugInClass parent_class;
};

constexpr const char* kProcedures[] = {
    "plug-in-sw-probe-call", "plug-in-sw-probe-call-all",
    "plug-in-sw-probe-cut-out-answering", "plug-in-sw-probe-dump"};

GList* query_procedures(GimpPlugIn*) {
  GList* names = nullptr;
  for (const char* name : kProcedures) names = g_list_append(names, g_strdup(name));
  return names;
}

// Every probe procedure takes (mode, image, drawable[, procedure], prefix, number);
// number is the dumps, the answer or rgba.
GimpProcedure* create_procedure(GimpPlugIn* plug_in, const gchar* name) {
  GimpProcedure* procedure =
      gimp_procedure_new(plug_in, name, GIMP_PDB_PROC_TYPE_PLUGIN, run, nullptr, nullptr);
  gimp_procedure_set_documentation(procedure, "Test probe", "Test probe", name);
  gimp_procedure_set_attribution(procedure, "test", "test", "2026");
  gimp_procedure_add_enum_argument(procedure, "run-mode", "Run mode",
                                   "The run mode to call in", GIMP_TYPE_RUN_MODE,
                                   GIMP_RUN_NONINTERACTIVE, G_PARAM_READWRITE);
  gimp_procedure_add_image_argument(procedure, "image", "Image", "The image", FALSE,
                                    G_PARAM_READWRITE);
  gimp_procedure_add_drawable_argument(procedure, "drawable", "Drawable", "The drawable",
                                       FALSE, G_PARAM_READWRITE);
  gimp_procedure_add_enum_argument(procedure, "mode", "Mode", "The run mode to call in",
                                   GIMP_TYPE_RUN_MODE, GIMP_RUN_NONINTERACTIVE,
                                   G_PARAM_READWRITE);
  if (g_str_has_prefix(name, "plug-in-sw-probe-call"))
    gimp_procedure_add_string_argument(procedure, "called", "Called",
                                       "The procedure to run", nullptr,
                                       G_PARAM_READWRITE);
  gimp_procedure_add_string_argument(procedure, "prefix", "Prefix",
                                     "Where to write (without a suffix for the calls)",
                                     nullptr, G_PARAM_READWRITE);
  gimp_procedure_add_int_argument(procedure, "number", "Number",
                                  "Dumps, the answer, or rgba", 0, 3, 0,
                                  G_PARAM_READWRITE);
  return procedure;
}

void probe_class_init(gpointer klass, gpointer) {
  GimpPlugInClass* plug_in = GIMP_PLUG_IN_CLASS(klass);
  plug_in->query_procedures = query_procedures;
  plug_in->create_procedure = create_procedure;
}

GType probe_type() {
  return g_type_register_static_simple(GIMP_TYPE_PLUG_IN, "SubjectWorkerProbe",
                                       sizeof(ProbeClass), probe_class_init,
                                       sizeof(Probe), nullptr, GTypeFlags(0));
}

}  // namespace

int main(int argc, char* argv[]) { return gimp_main(probe_type(), argc, argv); }
