#include "serve/text.h"

#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace subject_serve {

std::string errno_text(int error) { return std::strerror(error); }

std::string printable(const char* text, size_t limit) {
  std::string out;
  for (const char* p = text; *p != '\0' && out.size() < limit; ++p)
    out += (*p >= 0x21 && *p <= 0x7e) ? *p : '?';
  return out;
}

bool is_picture(const unsigned char* b, size_t n) {
  auto starts = [&](const char* magic, size_t length, size_t at = 0) {
    return n >= at + length && std::memcmp(b + at, magic, length) == 0;
  };
  if (starts("\xff\xd8\xff", 3) || starts("\x89PNG\r\n\x1a\n", 8) ||
      starts("GIF87a", 6) || starts("GIF89a", 6) ||
      (starts("RIFF", 4) && starts("WEBP", 4, 8)) || starts("II*\0", 4) ||
      starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4))
    return true;
  if (starts("ftyp", 4, 4)) {
    static const char* const kBrands[] = {"heic", "heix", "hevc", "hevx", "heim",
                                          "heis", "mif1", "msf1", "avif", "avis"};
    for (const char* brand : kBrands)
      if (starts(brand, 4, 8)) return true;
  }
  return false;
}

bool same_secret(const std::string& given, const std::string& expected) {
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  const size_t n = expected.size();
  for (size_t i = 0; i < n; ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
  return diff == 0 && n > 0;
}

bool flag_on(const std::string& value) {
  std::string v;
  for (char c : value) v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::string utc_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                parts.tm_min, parts.tm_sec, now.tv_nsec / 1000000);
  return text;
}

}  // namespace subject_serve
