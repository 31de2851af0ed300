// Checks on who a request comes from, made before any route sees it: the name it was
// sent to (against DNS rebinding) and the site of the page that sent it (against
// other sites' pages posting work to a service on the user's own machine).

#ifndef SUBJECT_WORKER_SERVE_REQUEST_CHECKS_H_
#define SUBJECT_WORKER_SERVE_REQUEST_CHECKS_H_

#include <string>
#include <vector>

namespace subject_serve {

// Whether the Host header `host` (null when there is none) names this service: an IP
// address, "localhost", or one of `names` (exact; ".example.com" for that domain and
// every name under it; "*" for any). Names compare in any case.
bool host_allowed(const char* host, const std::vector<std::string>& names);

// Whether a request that changes something comes from another site's page, by the
// browser's Sec-Fetch-Site header or else its Origin (compared with `host`); null
// for a header not sent. Clients that are not browsers send neither and pass.
bool cross_site(const char* fetch_site, const char* origin, const char* host);

}  // namespace subject_serve

#endif  // SUBJECT_WORKER_SERVE_REQUEST_CHECKS_H_
