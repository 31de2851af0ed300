// A route's handler, and the table the server dispatches by. Each handler lives in a
// file of its own (page_route.cc, health_route.cc, metrics_route.cc, cut_route.cc,
// mask_route.cc) with its private state, and mounts itself with its register function
// (routes.h).

#ifndef SUBJECT_WORKER_SERVE_HANDLER_H_
#define SUBJECT_WORKER_SERVE_HANDLER_H_

#include <microhttpd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "serve/request.h"

namespace subject_serve {

// Called on the HTTP thread.
class Handler {
 public:
  virtual ~Handler() = default;
  // The headers are in, and the server's own checks (limits, token) have passed:
  // answers `r`, or starts reading its body (Upload::open).
  virtual MHD_Result begin(Request& r) = 0;
  // A body this handler started reading is whole and free of errors: answers `r`, or
  // hands its job to the pool (Upload::submit).
  virtual MHD_Result body_done(Request& r) {
    (void)r;
    return MHD_NO;
  }
};

// Whether `r` only reads: GET or HEAD.
inline bool reads(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

class Routes {
 public:
  struct Mount {
    Route route = Route::kOther;
    Handler* handler = nullptr;
    bool open = false;  // served without the token
  };

  // Serves `path` with `handler` (owned from here on, and shared by the paths it is
  // mounted at).
  Handler* own(std::unique_ptr<Handler> handler);
  void mount(const std::string& path, Route route, Handler* handler, bool open = false);
  // What serves `path` (without its query); null if nothing does.
  const Mount* find(const std::string& path) const;

 private:
  std::vector<std::unique_ptr<Handler>> handlers_;
  std::map<std::string, Mount> mounts_;
};

inline Handler* Routes::own(std::unique_ptr<Handler> handler) {
  handlers_.push_back(std::move(handler));
  return handlers_.back().get();
}

inline void Routes::mount(const std::string& path, Route route, Handler* handler,
                          bool open) {
  mounts_[path] = Mount{route, handler, open};
}

inline const Routes::Mount* Routes::find(const std::string& path) const {
  auto it = mounts_.find(path);
  return it != mounts_.end() ? &it->second : nullptr;
}

}  // namespace subject_serve

#endif  // SUBJECT_WORKER_SERVE_HANDLER_H_
