// PNG writing on libdeflate. libdeflate compresses a whole buffer in one call, two to
// three times as fast as zlib at the same ratio, so the rows are filtered into one
// buffer first and the chunks around them are laid out here.

#include "platform/png.h"

#include <libdeflate.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/error.h"

namespace platform {
namespace {

constexpr char kDomain[] = "png";
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint8_t kFilterUp = 2;
// A chunk's length field holds at most 2^31 - 1; pixel data beyond that is split.
constexpr size_t kMaxChunk = size_t{1} << 30;

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Appends chunks to one buffer that was sized for all of them.
class ChunkWriter {
 public:
  explicit ChunkWriter(uint8_t* out) : start_(out), at_(out) {}

  void raw(const void* data, size_t size) {
    std::memcpy(at_, data, size);
    at_ += size;
  }

  // Opens a chunk whose data the caller writes at data(), then closes with end().
  uint8_t* begin(const char type[4]) {
    chunk_ = at_;
    std::memcpy(at_ + 4, type, 4);
    at_ += 8;
    return at_;
  }
  void end(size_t data_size) {
    put32(chunk_, static_cast<uint32_t>(data_size));
    at_ += data_size;
    put32(at_, libdeflate_crc32(0, chunk_ + 4, data_size + 4));
    at_ += 4;
  }

  size_t size() const { return static_cast<size_t>(at_ - start_); }

 private:
  uint8_t* start_;
  uint8_t* at_;
  uint8_t* chunk_ = nullptr;
};

}  // namespace

Bytes write_png(ConstPixelView rgba, const uint8_t* icc, size_t icc_size,
                const std::string& icc_name, int level) {
  if (rgba.width > std::numeric_limits<int32_t>::max() ||
      rgba.height > std::numeric_limits<int32_t>::max())
    throw Error(kDomain, EINVAL, "The picture is too large for a PNG.");
  const size_t row = static_cast<size_t>(rgba.width) * 4;
  PixelBuffer filtered =
      PixelBuffer::create(static_cast<int64_t>(row + 1), rgba.height, PixelFormat::kGrey8,
                          PixelBuffer::Rows::kPacked);
  if (!filtered) throw Error(kDomain, ENOMEM, "Cannot allocate the PNG rows.");
  for (int64_t y = 0; y < rgba.height; ++y) {
    uint8_t* out = filtered.row(y);
    const uint8_t* in = rgba.row(y);
    out[0] = kFilterUp;
    if (y == 0) {
      std::memcpy(out + 1, in, row);
    } else {
      const uint8_t* above = rgba.row(y - 1);
      for (size_t x = 0; x < row; ++x)
        out[1 + x] = static_cast<uint8_t>(in[x] - above[x]);
    }
  }
  const size_t pixels = static_cast<size_t>(filtered.bytes_per_row() * filtered.height());

  Compressor compressor(libdeflate_alloc_compressor(level));
  if (!compressor) throw Error(kDomain, ENOMEM, "Cannot start the PNG compressor.");
  // Room for the signature, IHDR, iCCP, IEND and the pixel data in as many IDAT
  // chunks as it takes, each with 12 bytes of framing.
  const size_t data_bound = libdeflate_zlib_compress_bound(compressor.get(), pixels);
  const size_t icc_bound =
      icc_size > 0 ? icc_name.size() + 2 +
                         libdeflate_zlib_compress_bound(compressor.get(), icc_size)
                   : 0;
  const size_t bound = sizeof kSignature + (12 + 13) + (12 + icc_bound) + 12 +
                       data_bound + (data_bound / kMaxChunk + 1) * 12 + 12;
  std::unique_ptr<uint8_t, void (*)(void*)> png(static_cast<uint8_t*>(std::malloc(bound)),
                                                std::free);
  if (!png) throw Error(kDomain, ENOMEM, "Cannot allocate the PNG.");
  uint8_t* out = png.get();

  ChunkWriter chunks(out);
  chunks.raw(kSignature, sizeof kSignature);
  uint8_t* ihdr = chunks.begin("IHDR");
  put32(ihdr, static_cast<uint32_t>(rgba.width));
  put32(ihdr + 4, static_cast<uint32_t>(rgba.height));
  ihdr[8] = 8;   // bits per channel
  ihdr[9] = 6;   // RGBA
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering, one filter byte per row
  ihdr[12] = 0;  // not interlaced
  chunks.end(13);

  if (icc_size > 0) {
    uint8_t* iccp = chunks.begin("iCCP");
    std::memcpy(iccp, icc_name.c_str(), icc_name.size() + 1);  // with its NUL
    iccp[icc_name.size() + 1] = 0;                             // deflate
    uint8_t* profile = iccp + icc_name.size() + 2;
    size_t packed = libdeflate_zlib_compress(compressor.get(), icc, icc_size, profile,
                                             icc_bound - icc_name.size() - 2);
    if (packed == 0) throw Error(kDomain, ENOMEM, "Cannot compress the colour profile.");
    chunks.end(icc_name.size() + 2 + packed);
  }

  // The pixel data is compressed straight behind the IDAT header. When it needs more
  // than one chunk (over a gigabyte compressed), the rest is moved up to make room
  // for this chunk's CRC and the next chunk's header.
  uint8_t* data = chunks.begin("IDAT");
  size_t packed = libdeflate_zlib_compress(compressor.get(), filtered.data(), pixels,
                                           data, data_bound);
  if (packed == 0) throw Error(kDomain, ENOMEM, "Cannot compress the PNG.");
  filtered = {};
  while (packed > kMaxChunk) {
    std::memmove(data + kMaxChunk + 12, data + kMaxChunk, packed - kMaxChunk);
    chunks.end(kMaxChunk);
    data = chunks.begin("IDAT");
    packed -= kMaxChunk;
  }
  chunks.end(packed);
  chunks.begin("IEND");
  chunks.end(0);
  return Bytes(png.release(), chunks.size(), std::free);
}

}  // namespace platform
