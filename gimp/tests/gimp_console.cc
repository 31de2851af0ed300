#include "gimp/tests/gimp_console.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// GIMP 2.10's names unless the build gives GIMP 3's.
#ifndef SW_GIMP_DIRECTORY_VARIABLE
#define SW_GIMP_DIRECTORY_VARIABLE "GIMP2_DIRECTORY"
#endif
#ifndef SW_GIMP_BATCH_OPTIONS
#define SW_GIMP_BATCH_OPTIONS ""
#endif

namespace sw_gimp_testing {

namespace fs = std::filesystem;

namespace {

// A plug-in goes into a folder of its own name, as GIMP 2.10 looks for it. A link keeps
// /proc/self/exe in the build tree, where the plug-in finds the worker beside itself.
void add_plugin(const fs::path& plugins, const fs::path& executable) {
  const fs::path folder = plugins / executable.filename();
  fs::create_directories(folder);
  fs::create_symlink(executable, folder / executable.filename());
}

}  // namespace

GimpConsole::GimpConsole(const std::string& root, const std::string& plugin)
    : root_(root) {
  for (const char* folder : {"home", "gimp/gradients", "tmp", "scripts"})
    fs::create_directories(root_ + "/" + folder);
  // Only the plug-ins that the script needs: GIMP starts in less time, and a copy of
  // the plug-in installed on the machine stays out of the way.
  const std::string plugins = root_ + "/gimp/plug-ins";
  add_plugin(plugins, plugin.empty() ? SW_GIMP_PLUGIN : plugin);
  add_plugin(plugins, SW_GIMP_PROBE);
  for (const char* name : {"script-fu", "file-png"})
    add_plugin(plugins, std::string(SW_GIMP_LIBDIR "/plug-ins/") + name + "/" + name);
  std::ofstream gimprc(root_ + "/gimp/gimprc");
  gimprc << "(plug-in-path \"" << plugins << "\")\n";
#ifndef SW_GIMP_STOCK_SCRIPTS
  // Script-Fu's own definitions, without the scripts that add menu entries. (GIMP 3's
  // Script-Fu keeps its stock scripts: it fails without them.)
  for (const char* name :
       {"script-fu.init", "script-fu-compat.init", "plug-in-compat.init"})
    fs::create_symlink(std::string(SW_GIMP_DATADIR "/scripts/") + name,
                       root_ + "/scripts/" + name);
  gimprc << "(script-fu-path \"" << root_ << "/scripts\")\n";
#endif
  if (!gimprc) throw std::runtime_error("cannot write " + root_ + "/gimp/gimprc");
}

Batch GimpConsole::run(const std::string& commands) const {
  const std::string batch = root_ + "/batch.scm";
  const std::string log = root_ + "/gimp.log";
  {
    std::ofstream file(batch);
    file << "(load \"" SW_GIMP_PROCEDURES "\")\n(load \"" SW_GIMP_SCRIPT "\")\n" << commands
         << "\n";
    if (!file) throw std::runtime_error("cannot write " + batch);
  }
  const std::string command =
      "env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME='" + root_ +
      "/home' XDG_CACHE_HOME='" + root_ + "/home/.cache' XDG_CONFIG_HOME='" + root_ +
      "/home/.config' XDG_DATA_HOME='" + root_ +
      "/home/.local/share' " SW_GIMP_DIRECTORY_VARIABLE "='" + root_ + "/gimp' TMPDIR='" +
      root_ +
      "/tmp' '" SW_GIMP_CONSOLE "' -i -d -f " SW_GIMP_BATCH_OPTIONS " -b '(load \"" +
      batch + "\")' -b '(gimp-quit 0)' </dev/null >'" + log + "' 2>&1";
  const int status = std::system(command.c_str());
  Batch result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  result.output = text.str();
  return result;
}

}  // namespace sw_gimp_testing
