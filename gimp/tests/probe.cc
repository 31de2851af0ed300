// A plug-in for the tests and the benchmark only: it runs a procedure and reads back
// from GIMP what a script cannot write out byte for byte.
//
//   plug-in-sw-probe-call (run-mode, image, drawable, procedure, prefix, dumps)
//       runs procedure (run-mode, image, drawable) in the run mode given, then writes
//       PREFIX.call   "status NAME\nseconds S\nmessage M\n", S the call's wall time
//       PREFIX.state  "mask 0|1\nalpha 0|1\nselection 0|1\nformat F\nundo 0|1\n":
//                     whether the layer has a layer mask and an alpha channel, the
//                     image a selection, the babl format of the mask (or "none"), and
//                     whether the image's undo is enabled
//       PREFIX.mask   with dumps & 1, when the layer has a mask: its values
//       PREFIX.selection  with dumps & 2: the selection's values
//   plug-in-sw-probe-cut-out-answering (run-mode, image, drawable, prefix, answer)
//       runs the plug-in's own Cut Out Subject (plugin.h) in this process, with a
//       stand-in for its question that answers 1: replace, 0: keep; writes what
//       plug-in-sw-probe-call does with dumps 1, and "asked N" in PREFIX.call, N the
//       times that the question was asked
//   plug-in-sw-probe-dump (run-mode, image, drawable, file, rgba)
//       writes the drawable's pixels to file
// Values are raw bytes in the drawable's own format (one value a pixel for a mask or
// the selection: 1, 2 or 4 bytes), or as R'G'B'A u8 when rgba is not 0.

#include <libgimp/gimp.h>

#include <cstring>
#include <functional>
#include <string>

#include "gimp/plugin.h"
#include "gimp/tests/probe_files.h"

namespace {

gchar* text(const char* s) { return const_cast<gchar*>(s); }

namespace probe = subject_worker_gimp_probe;

bool dump(gint32 drawable, const std::string& path, bool rgba) {
  // Buffers need no GEGL operation: a module folder that does not exist spares the
  // loading of them all, a third of a second in each call.
  g_setenv("GEGL_PATH", "/nonexistent", TRUE);
  gegl_init(nullptr, nullptr);
  GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
  const bool ok = probe::dump_buffer(
      buffer, rgba ? babl_format("R'G'B'A u8") : gimp_drawable_get_format(drawable),
      gimp_drawable_width(drawable), gimp_drawable_height(drawable), path);
  g_object_unref(buffer);
  return ok;
}

// Runs `procedure`, then writes PREFIX.call (with `asked` when it is not negative),
// .state and the dumps.
bool record(const std::function<subject_worker_gimp::Outcome()>& procedure,
            const int& asked, gint32 image, gint32 drawable, const std::string& prefix,
            int dumps) {
  bool ok = probe::record_call(procedure, asked, prefix);
  babl_init();  // for the mask's format; GEGL is not needed
  const gint32 mask = gimp_item_is_layer(drawable) ? gimp_layer_get_mask(drawable) : -1;
  ok = probe::write_state(prefix + ".state",
                          mask != -1 ? babl_get_name(gimp_drawable_get_format(mask))
                                     : nullptr,
                          gimp_drawable_has_alpha(drawable),
                          !gimp_selection_is_empty(image),
                          gimp_image_undo_is_enabled(image)) &&
       ok;
  if (dumps & 1 && mask != -1) ok = dump(mask, prefix + ".mask", false) && ok;
  if (dumps & 2) ok = dump(gimp_image_get_selection(image), prefix + ".selection", false) && ok;
  return ok;
}

bool call(GimpRunMode mode, const char* procedure, gint32 image, gint32 drawable,
          const std::string& prefix, int dumps) {
  const int not_asked = -1;
  return record(
      [&] {
        gint n = 0;
        GimpParam* values =
            gimp_run_procedure(procedure, &n, GIMP_PDB_INT32, mode, GIMP_PDB_IMAGE, image,
                               GIMP_PDB_DRAWABLE, drawable, GIMP_PDB_END);
        subject_worker_gimp::Outcome outcome{
            n > 0 ? values[0].data.d_status : GIMP_PDB_CALLING_ERROR, ""};
        if (n > 1 && values[1].type == GIMP_PDB_STRING && values[1].data.d_string)
          outcome.message = values[1].data.d_string;
        gimp_destroy_params(values, n);
        return outcome;
      },
      not_asked, image, drawable, prefix, dumps);
}

bool cut_out_answering(GimpRunMode mode, gint32 image, gint32 drawable,
                       const std::string& prefix, bool replace) {
  int asked = 0;
  const auto stand_in = [&](gint32) {
    ++asked;
    return replace ? subject_worker_gimp::Answer::kReplace
                   : subject_worker_gimp::Answer::kKeep;
  };
  return record(
      [&] {
        return subject_worker_gimp::cut_out_subject(mode, image, drawable, stand_in);
      },
      asked, image, drawable, prefix, 1);
}

void query() {
  static const GimpParamDef call_args[] = {
      {GIMP_PDB_INT32, text("run-mode"), text("The run mode to call the procedure in")},
      {GIMP_PDB_IMAGE, text("image"), text("The image")},
      {GIMP_PDB_DRAWABLE, text("drawable"), text("The layer")},
      {GIMP_PDB_STRING, text("procedure"), text("The procedure to run")},
      {GIMP_PDB_STRING, text("prefix"), text("Where to write, without a suffix")},
      {GIMP_PDB_INT32, text("dumps"), text("1: the layer mask, 2: the selection")},
  };
  static const GimpParamDef answering_args[] = {
      {GIMP_PDB_INT32, text("run-mode"), text("The run mode to call the procedure in")},
      {GIMP_PDB_IMAGE, text("image"), text("The image")},
      {GIMP_PDB_DRAWABLE, text("drawable"), text("The layer")},
      {GIMP_PDB_STRING, text("prefix"), text("Where to write, without a suffix")},
      {GIMP_PDB_INT32, text("answer"), text("1: replace the layer mask, 0: keep it")},
  };
  static const GimpParamDef dump_args[] = {
      {GIMP_PDB_INT32, text("run-mode"), text("The run mode")},
      {GIMP_PDB_IMAGE, text("image"), text("The image")},
      {GIMP_PDB_DRAWABLE, text("drawable"), text("The drawable to write out")},
      {GIMP_PDB_STRING, text("file"), text("Where to write its bytes")},
      {GIMP_PDB_INT32, text("rgba"), text("0: the drawable's own format, 1: R'G'B'A u8")},
  };
  gimp_install_procedure("plug-in-sw-probe-call", "Test probe", "Test probe", "test",
                         "test", "2026", nullptr, "*", GIMP_PLUGIN,
                         G_N_ELEMENTS(call_args), 0, call_args, nullptr);
  gimp_install_procedure("plug-in-sw-probe-cut-out-answering", "Test probe", "Test probe",
                         "test", "test", "2026", nullptr, "*", GIMP_PLUGIN,
                         G_N_ELEMENTS(answering_args), 0, answering_args, nullptr);
  gimp_install_procedure("plug-in-sw-probe-dump", "Test probe", "Test probe", "test",
                         "test", "2026", nullptr, "*", GIMP_PLUGIN,
                         G_N_ELEMENTS(dump_args), 0, dump_args, nullptr);
}

void run(const gchar* name, gint nparams, const GimpParam* params, gint* nreturn_vals,
         GimpParam** return_vals) {
  static GimpParam values[1];
  *return_vals = values;
  *nreturn_vals = 1;
  values[0].type = GIMP_PDB_STATUS;
  const gint32 image = params[1].data.d_image;
  const gint32 drawable = params[2].data.d_drawable;
  bool ok = false;
  if (std::strcmp(name, "plug-in-sw-probe-call") == 0 && nparams == 6)
    ok = call(static_cast<GimpRunMode>(params[0].data.d_int32), params[3].data.d_string,
              image, drawable, params[4].data.d_string, params[5].data.d_int32);
  else if (std::strcmp(name, "plug-in-sw-probe-cut-out-answering") == 0 && nparams == 5)
    ok =
        cut_out_answering(static_cast<GimpRunMode>(params[0].data.d_int32), image,
                          drawable, params[3].data.d_string, params[4].data.d_int32 != 0);
  else if (std::strcmp(name, "plug-in-sw-probe-dump") == 0 && nparams == 5)
    ok = dump(drawable, params[3].data.d_string, params[4].data.d_int32 != 0);
  values[0].data.d_status = ok ? GIMP_PDB_SUCCESS : GIMP_PDB_EXECUTION_ERROR;
}

const GimpPlugInInfo kPlugInInfo = {nullptr, nullptr, query, run};

}  // namespace

int main(int argc, char* argv[]) { return gimp_main(&kPlugInInfo, argc, argv); }
