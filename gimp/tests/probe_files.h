// What the test probes of both plug-ins (probe.cc for GIMP 2.10, ../gimp3/tests/probe.cc
// for GIMP 3) write, in the same files and words: the call's status, time and message,
// the state of the layer and image after it, and the bytes of a buffer. Header-only:
// each probe builds it against its own libgimp.

#ifndef SUBJECT_WORKER_GIMP_TESTS_PROBE_FILES_H_
#define SUBJECT_WORKER_GIMP_TESTS_PROBE_FILES_H_

#include <libgimp/gimp.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "gimp/plugin_common.h"

namespace subject_worker_gimp_probe {

inline bool write_file(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && ok;
}

// Writes the w x h pixels of `buffer` in `format` to `path`.
inline bool dump_buffer(GeglBuffer* buffer, const Babl* format, gint w, gint h,
                        const std::string& path) {
  std::string bytes(static_cast<size_t>(w) * h * babl_format_get_bytes_per_pixel(format),
                    '\0');
  const GeglRectangle rect = {0, 0, w, h};
  gegl_buffer_get(buffer, &rect, 1.0, format, &bytes[0], GEGL_AUTO_ROWSTRIDE,
                  GEGL_ABYSS_NONE);
  return write_file(path, bytes);
}

inline const char* status_name(GimpPDBStatusType status) {
  switch (status) {
    case GIMP_PDB_EXECUTION_ERROR:
      return "execution-error";
    case GIMP_PDB_CALLING_ERROR:
      return "calling-error";
    case GIMP_PDB_PASS_THROUGH:
      return "pass-through";
    case GIMP_PDB_SUCCESS:
      return "success";
    case GIMP_PDB_CANCEL:
      return "cancel";
  }
  return "unknown";
}

// PREFIX.state: whether the layer has a layer mask (of babl format `mask_format`, or
// nullptr) and alpha, the image a selection, and whether its undo is enabled.
inline bool write_state(const std::string& path, const char* mask_format, bool alpha,
                        bool selection, bool undo) {
  return write_file(path, "mask " + std::to_string(mask_format != nullptr) + "\nalpha " +
                              std::to_string(alpha) + "\nselection " +
                              std::to_string(selection) + "\nformat " +
                              (mask_format ? mask_format : "none") + "\nundo " +
                              std::to_string(undo) + "\n");
}

// Runs `procedure` and writes PREFIX.call (with `asked` when it is not negative).
inline bool record_call(const std::function<subject_worker_gimp::Outcome()>& procedure,
                        const int& asked, const std::string& prefix) {
  const auto start = std::chrono::steady_clock::now();
  const subject_worker_gimp::Outcome outcome = procedure();
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  gchar* report = g_strdup_printf("status %s\nseconds %.6f\nmessage %s\n",
                                  status_name(outcome.status), seconds.count(),
                                  outcome.message.c_str());
  std::string text = report;
  g_free(report);
  if (asked >= 0) text += "asked " + std::to_string(asked) + "\n";
  return write_file(prefix + ".call", text);
}

}  // namespace subject_worker_gimp_probe

#endif  // SUBJECT_WORKER_GIMP_TESTS_PROBE_FILES_H_
