/*
 * Walks the embedded model bytes as size-prefixed records and returns pointers into them, copying
 * nothing; one bad record rejects the whole list.
 */
#include "platform/model/parts.h"

#include <onnxruntime_c_api.h>

#include "platform/error.h"

extern "C" const uint8_t sw_model_parts_start[];
extern "C" const uint8_t sw_model_parts_end[];

namespace platform {

std::vector<std::pair<const uint8_t*, size_t>> read_parts(const uint8_t* begin,
                                                          const uint8_t* end) {
  std::vector<std::pair<const uint8_t*, size_t>> parts;
  const uint8_t* p = begin;
  while (end - p >= 8) {
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = size << 8 | p[i];
    p += 8;
    // Checked against the bytes left before p moves, so an oversized size cannot carry it past
    // end.
    if (size > static_cast<uint64_t>(end - p)) return {};
    parts.emplace_back(p, static_cast<size_t>(size));
    p += size;
  }
  if (p != end) return {};
  return parts;
}

std::vector<std::pair<const uint8_t*, size_t>> built_in_parts() {
  auto parts = read_parts(sw_model_parts_start, sw_model_parts_end);
  // An empty range also gives no parts, so it throws too.
  if (parts.empty())
    throw Error("onnxruntime", ORT_INVALID_GRAPH, "The built-in model is damaged.");
  return parts;
}

}  // namespace platform
