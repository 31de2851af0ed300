#ifndef SUBJECT_WORKER_PLATFORM_BYTES_H_
#define SUBJECT_WORKER_PLATFORM_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// Bytes allocated by a C library, freed by its own free function. Move-only.
class Bytes {
 public:
  Bytes() = default;
  Bytes(void* data, size_t size, void (*release)(void*))
      : data_(data, release), size_(size) {}
  const uint8_t* data() const { return static_cast<const uint8_t*>(data_.get()); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<void, void (*)(void*)> data_{nullptr, nullptr};
  size_t size_ = 0;
};

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_BYTES_H_
