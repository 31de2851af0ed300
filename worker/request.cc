#include "worker/request.h"

#include <cmath>
#include <cstdlib>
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

bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

bool in_number(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' ||
         c == 'E';
}

// `line` with every number outside strings whose value is beyond a double's range
// (1e400, or an integer of 400 digits) written as 0.0 instead. The parser refuses such
// a number, and with it the whole line; JSON's grammar allows it, and a key the
// worker ignores must not make a request vanish without a reply. 0.0 passes neither
// the boolean nor the integer test, as the original number would not have either.
// Returns nothing when there is no such number.
std::optional<std::string> tame_numbers(const std::string& line) {
  std::string out;
  bool changed = false;
  bool in_string = false;
  size_t copied = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (!starts_number(c)) continue;
    size_t end = i;
    while (end < line.size() && in_number(line[end])) ++end;
    const std::string token = line.substr(i, end - i);
    if (!std::isfinite(std::strtod(token.c_str(), nullptr))) {
      out.append(line, copied, i - copied);
      out += "0.0";
      copied = end;
      changed = true;
    }
    i = end - 1;
  }
  if (!changed) return std::nullopt;
  out.append(line, copied, std::string::npos);
  return out;
}

}  // namespace

std::optional<Request> decode(const std::string& line) {
  // No JSON text holds a raw NUL byte, but the parser takes one as the end of its
  // input and would accept "{...}\0anything"; such a line is not one JSON text.
  if (line.find('\0') != std::string::npos) return std::nullopt;
  json object = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) {
    if (auto tamed = tame_numbers(line))
      object = json::parse(*tamed, nullptr, /*allow_exceptions=*/false);
  }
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
