#ifndef SUBJECT_WORKER_PLATFORM_ERROR_H_
#define SUBJECT_WORKER_PLATFORM_ERROR_H_

#include <stdexcept>
#include <string>

namespace platform {

// The one error type of the worker. A failure carries the domain it comes from
// ("posix", "vips", "onnxruntime", or the jobs' own domain), an integer code in that
// domain and a readable message; what() is the message. The request loop turns it
// into a reply as it stands.
class Error : public std::runtime_error {
 public:
  Error(std::string domain, int code, const std::string& message)
      : std::runtime_error(message), domain_(std::move(domain)), code_(code) {}

  const std::string& domain() const { return domain_; }
  int code() const { return code_; }

  // A failed system call on `path`: domain "posix", the errno value as code, and the
  // system's message followed by the path.
  static Error system(int errno_value, const std::string& path);

 private:
  std::string domain_;
  int code_;
};

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_ERROR_H_
