// The plug-ins' shared libgimp side (plugin_common.h). Built with SW_GIMP_PLUGIN_DIR,
// SW_PRIVATE_DIR and SW_INSTALLED_WORKER of the plug-in it belongs to.

#include "gimp/plugin_common.h"

#include <libgimp/gimpui.h>

#include <algorithm>

#include "gimp/worker_lookup.h"
#include "subject_worker/client.h"

namespace subject_worker_gimp {

// The worker gets ready on its own thread while this one reads the pixels, so the two waits
// overlap. When a step throws, the locals go in reverse order: start joins its thread while client
// still exists.
std::vector<std::uint8_t> subject_of(gint width, gint height,
                                     const std::function<GeglBuffer*()>& open_pixels,
                                     const std::function<void(double)>& progress) {
  subject_worker::Client client({locate_worker(
      plugin_places(SW_GIMP_PLUGIN_DIR, SW_PRIVATE_DIR, SW_INSTALLED_WORKER))});
  // Made before the thread starts, so a layer that is too large fails without launching a worker.
  LayerFrame frame(width, height);
  WorkerStart start(client);

  Buffer pixels(open_pixels());
  // About 4 MiB of RGBA a strip: a width of 4000 gives 4194304 / 16000 = 262 rows. The minimum of
  // one row covers widths above 1048576, where the division gives 0.
  const gint strip = std::max(1, (1 << 22) / (width * 4));
  std::vector<std::uint8_t> rows(static_cast<size_t>(strip) * width * 4);
  for (gint y = 0; y < height; y += strip) {
    const GeglRectangle rect = {0, y, width, std::min(strip, height - y)};
    gegl_buffer_get(pixels.get(), &rect, 1.0, babl_format("R'G'B'A u8"), rows.data(),
                    GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    frame.add_rows(rows.data(), rect.height);
    progress(0.2 * (y + rect.height) / height);
  }
  pixels.reset();

  start.wait();
  std::vector<std::uint8_t> mask = frame.mask(client);
  progress(0.9);
  return mask;
}

void set_mask(GeglBuffer* buffer, const Babl* native, gint x, gint y, gint w, gint h,
              const std::uint8_t* bytes, gint stride) {
  // Writing in the mask's own encoding keeps babl from applying a tone curve: for Y' u16 the
  // source is Y' u8, and byte 128 is stored as 128 x 257 = 32896.
  const std::string encoding = babl_format_get_encoding(native);
  const char* u8 = encoding.rfind("Y'", 0) == 0   ? "Y' u8"
                   : encoding.rfind("Y~", 0) == 0 ? "Y~ u8"
                                                  : "Y u8";
  const GeglRectangle rect = {x, y, w, h};
  gegl_buffer_set(buffer, &rect, 0, babl_format_with_space(u8, native), bytes, stride);
}

Answer ask_to_replace(const char* layer_name) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                             GTK_BUTTONS_NONE, "Replace the layer mask of “%s”?", layer_name);
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog),
      "Cut Out Subject puts the subject's mask in its place. Edit > Undo brings the old "
      "mask back.");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_Replace",
                         GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gimp_window_set_transient(GTK_WINDOW(dialog));
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Escape or the window's close button gives another response, which counts as keeping the mask.
  return response == GTK_RESPONSE_OK ? Answer::kReplace : Answer::kKeep;
}

}  // namespace subject_worker_gimp
