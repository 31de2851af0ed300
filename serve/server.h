// subject-serve's HTTP side: routes, limits, the private folder for uploads, metrics and
// the access log, on GNU libmicrohttpd (see CMakeLists.txt for why that library).

#ifndef SUBJECT_WORKER_SERVE_SERVER_H_
#define SUBJECT_WORKER_SERVE_SERVER_H_

#include <memory>
#include <string>

#include "serve/options.h"

namespace subject_serve {

class Server {
 public:
  // `token`: what "Authorization: Bearer" must carry; empty for none.
  Server(Options options, std::string token);
  // Stops serving at once (call drain() first to finish the requests in flight), ends
  // the workers and removes the private folder.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the private folder, starts the workers and listens. Returns an empty string,
  // or why it could not.
  std::string start();

  // The port listened on (useful after port 0).
  int port() const;

  // Stops taking connections, answers new requests on open ones with 503, and waits
  // until every request already taken has been answered.
  void drain();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace subject_serve

#endif  // SUBJECT_WORKER_SERVE_SERVER_H_
