// cut_photos PHOTO...: writes PHOTO.png beside each photo, the subject cut out.
#include <subject_worker/client.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  subject_worker::Options options;
  options.worker_path = WORKER;
  subject_worker::Client client(options);  // the worker starts on the first request
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string output = std::string(argv[i]) + ".png";
    const subject_worker::Result r = client.cut(argv[i], output);
    if (r.ok) {
      std::printf("%s: %lld x %lld\n", output.c_str(), (long long)r.width, (long long)r.height);
    } else {
      std::fprintf(stderr, "%s: %s\n", argv[i], r.error.c_str());  // r.no_subject()?
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
