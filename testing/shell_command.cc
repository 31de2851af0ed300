#include "testing/shell_command.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

namespace testing_process {

Ran run_shell(const std::string& dir, const std::string& command,
              const std::string& redirect) {
  const std::string line =
      "cd '" + dir + "' && " + command + " >.out 2>.err " + redirect;
  const int status = std::system(line.c_str());
  Ran ran;
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.out = testing_files::read_bytes(dir + "/.out");
  ran.err = testing_files::read_bytes(dir + "/.err");
  return ran;
}

void write_executable(const std::string& path, const std::string& text) {
  testing_files::write_bytes(path, text);
  ::chmod(path.c_str(), 0755);
}

std::string shell_script(const testing_files::TempDir& dir, const std::string& name,
                         const std::string& body) {
  std::string path = dir.file(name);
  write_executable(path, "#!/bin/sh\n" + body);
  return path;
}

}  // namespace testing_process
