/*
 * Turns an errno value and a path into a throwable Error, ENOENT giving "No such file or
 * directory: a.png".
 */
#include "platform/error.h"

#include <cstring>

namespace platform {

Error Error::system(int errno_value, const std::string& path) {
  return Error("posix", errno_value,
               std::string(std::strerror(errno_value)) + ": " + path);
}

}  // namespace platform
