#include "serve/request_checks.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace subject_serve {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool host_allowed(const char* host, const std::vector<std::string>& names) {
  if (host == nullptr) return true;  // HTTP/1.0: no name to check
  std::string name = lower(host);
  if (!name.empty() && name[0] == '[') {  // an IPv6 address, with its port or not
    const size_t close = name.find(']');
    if (close == std::string::npos) return false;
    unsigned char address[16];
    return inet_pton(AF_INET6, name.substr(1, close - 1).c_str(), address) == 1 &&
           (close + 1 == name.size() || name[close + 1] == ':');
  }
  name = name.substr(0, name.find(':'));
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  // An address cannot be rebound: the page that sends to it came from it.
  unsigned char address[4];
  if (inet_pton(AF_INET, name.c_str(), address) == 1) return true;
  if (name == "localhost") return true;
  for (const std::string& allowed : names) {
    const std::string a = lower(allowed);
    if (a == "*" || a == name) return true;
    if (!a.empty() && a[0] == '.' && (ends_with(name, a) || name == a.substr(1)))
      return true;
  }
  return false;
}

bool cross_site(const char* fetch_site, const char* origin, const char* host) {
  if (fetch_site != nullptr)
    return strcasecmp(fetch_site, "same-origin") != 0 && strcasecmp(fetch_site, "none") != 0;
  if (origin == nullptr) return false;
  const char* rest = std::strstr(origin, "://");
  if (rest == nullptr || host == nullptr) return true;  // "null", or nothing to match
  return strcasecmp(rest + 3, host) != 0;
}

}  // namespace subject_serve
