#ifndef SUBJECT_WORKER_PLATFORM_MODEL_PARTS_H_
#define SUBJECT_WORKER_PLATFORM_MODEL_PARTS_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace platform {

// The parts of the model built into the executable (parts_data.cc), in the order they
// run: each one a whole ONNX model. The bytes stay in the executable's read-only data.
// Throws Error (domain "onnxruntime") when the built-in bytes are not a list of parts.
std::vector<std::pair<const uint8_t*, size_t>> built_in_parts();

// Reads a list of parts: each part is its size in 8 bytes, least significant first,
// then its bytes. Returns an empty list when the bytes are not exactly such a list.
std::vector<std::pair<const uint8_t*, size_t>> read_parts(const uint8_t* begin,
                                                          const uint8_t* end);

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_MODEL_PARTS_H_
