// Writes the seed files of the fuzzers into a folder: a few request lines, and one
// small picture in each format the worker opens, made from a photo.
// Usage: make_seeds PHOTO LINES_DIR PICTURES_DIR

#include <vips/vips.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

bool save(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || VIPS_INIT(argv[0]) != 0) {
    std::fprintf(stderr, "usage: make_seeds PHOTO LINES_DIR PICTURES_DIR\n");
    return 2;
  }
  const std::string lines = argv[2];
  const std::string pictures = argv[3];
  const char* kLines[] = {
      "{\"id\":\"1\",\"input\":\"a.jpg\",\"output\":\"a.png\"}\n",
      "{\"id\":\"2\",\"input\":\"f.bgra\",\"output\":\"f.mask\",\"mask\":true,\"w\":640,"
      "\"h\":480}\r\n",
      "{\"id\":\"\\u00e9\\ud83d\\ude00\",\"input\":\"x\",\"output\":\"y\",\"mask\":1,"
      "\"w\":1e400,\"h\":-5}\n\n[]\n\"s\"\n",
      "{\"id\":\"dup\",\"id\":7,\"input\":\"x\",\"output\":\"y\",\"extra\":[{\"a\":null}]"
      "}",
  };
  int n = 0;
  for (const char* line : kLines)
    if (!save(lines + "/seed" + std::to_string(n++), line)) return 1;

  // The thumbnail is read once, lazily: keep it in memory to write it many times.
  VipsImage* thumbnail = nullptr;
  VipsImage* photo = nullptr;
  VipsImage* flat = nullptr;
  if (vips_thumbnail(argv[1], &thumbnail, 48, nullptr) != 0 ||
      (photo = vips_image_copy_memory(thumbnail)) == nullptr ||
      vips_flatten(photo, &flat, nullptr) != 0) {
    std::fprintf(stderr, "make_seeds: %s\n", vips_error_buffer());
    return 1;
  }
  for (const char* suffix : {".jpg", ".png", ".webp", ".gif", ".tif", ".heic"}) {
    for (VipsImage* image : {photo, flat}) {
      void* buffer = nullptr;
      size_t size = 0;
      if (vips_image_write_to_buffer(image, suffix, &buffer, &size, nullptr) != 0) {
        vips_error_clear();
        continue;  // this format cannot hold this picture
      }
      save(pictures + "/seed" + std::to_string(n++) + suffix,
           std::string(static_cast<const char*>(buffer), size));
      g_free(buffer);
    }
  }
  g_object_unref(flat);
  g_object_unref(photo);
  g_object_unref(thumbnail);
  return 0;
}
