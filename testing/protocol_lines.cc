#include "testing/protocol_lines.h"

namespace testing_process {
namespace {

// Sent after each piece of input, its reply tells that the worker has dealt with
// everything before it.
constexpr char kMarkerLine[] =
    R"({"id":"#marker","input":"/nonexistent/i","output":"/nonexistent/o"})"
    "\n";
constexpr char kMarkerReply[] =
    R"({"error":"Could not open this image.","id":"#marker","ok":false})"
    "\n";

}  // namespace

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string failure(const std::string& id_json, const std::string& message) {
  return "{\"error\":" + quoted(message) + ",\"id\":" + id_json + ",\"ok\":false}\n";
}

std::string request(const std::string& id_json, const std::string& input,
                    const std::string& output, const std::string& extra) {
  return "{\"id\":" + id_json + ",\"input\":" + quoted(input) +
         ",\"output\":" + quoted(output) + extra + "}\n";
}

std::string replies_to(Worker& worker, const std::string& bytes) {
  worker.send(bytes + kMarkerLine);
  std::string replies;
  for (;;) {
    std::string line = worker.read_line();
    if (line == kMarkerReply) return replies;
    if (line.empty() || line.back() != '\n')
      return replies + line + (worker.timed_out() ? "<timed out>" : "<stdout ended>");
    replies += line;
  }
}

}  // namespace testing_process
