#include "worker/request.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace worker {
namespace {

using nlohmann::json;

const std::string* string_at(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A JSON integer within the signed 64-bit range; fractions and exponents do not count.
std::optional<int64_t> integer_at(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    auto value = it->get<uint64_t>();
    if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Request> decode(const std::string& line) {
  // No JSON text holds a raw NUL byte, but the parser takes one as the end of its
  // input and would accept "{...}\0anything"; such a line is not one JSON text.
  if (line.find('\0') != std::string::npos) return std::nullopt;
  json object = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;
  const std::string* id = string_at(object, "id");
  if (id == nullptr) return std::nullopt;
  const std::string* input = string_at(object, "input");
  if (input == nullptr) return std::nullopt;
  const std::string* output = string_at(object, "output");
  if (output == nullptr) return std::nullopt;

  Request request{*id, *input, *output};
  auto flag = object.find("mask");
  if (flag != object.end() && flag->is_boolean() && flag->get<bool>()) {
    auto w = integer_at(object, "w");
    auto h = w ? integer_at(object, "h") : std::nullopt;
    if (w && h) {
      request.mask = true;
      request.w = *w;
      request.h = *h;
    }
  }
  return request;
}

}  // namespace worker
