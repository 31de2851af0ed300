// A private GIMP for the plug-in's tests and benchmark: gimp-console in batch mode, with
// HOME, GIMP's own folder and TMPDIR in a folder of the caller's, and a plug-in folder
// that holds the plug-in and the probe (tests/probe.cc). Nothing of the user's GIMP
// setup is read or written.

#ifndef SUBJECT_WORKER_GIMP_TESTS_GIMP_CONSOLE_H_
#define SUBJECT_WORKER_GIMP_TESTS_GIMP_CONSOLE_H_

#include <string>

namespace sw_gimp_testing {

struct Batch {
  int status = -1;     // gimp-console's exit status, -1 when it did not exit
  std::string output;  // what it printed, stdout and stderr together
};

class GimpConsole {
 public:
  // Sets GIMP up in `root`, an empty folder that outlives this object: home/, gimp/
  // (GIMP's folder, with plug-ins/), tmp/ (TMPDIR for GIMP and its plug-ins).
  // `plugin`: the plug-in executable that GIMP's folder links to; the build's if empty.
  explicit GimpConsole(const std::string& root, const std::string& plugin = "");

  // Runs gimp-console on the Script-Fu `commands`, after the definitions of
  // tests/plugin_test.scm (and of the GIMP's own tests/procedures.scm), and quits it.
  // Blocks until it ends.
  Batch run(const std::string& commands) const;

  // TMPDIR of GIMP and its plug-ins.
  std::string tmp() const { return root_ + "/tmp"; }

 private:
  std::string root_;
};

}  // namespace sw_gimp_testing

#endif  // SUBJECT_WORKER_GIMP_TESTS_GIMP_CONSOLE_H_
