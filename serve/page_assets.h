// The web page's files, built into subject-serve (see page/embed.cmake).

#ifndef SUBJECT_WORKER_SERVE_PAGE_ASSETS_H_
#define SUBJECT_WORKER_SERVE_PAGE_ASSETS_H_

#include <cstddef>
#include <vector>

namespace subject_serve {

struct PageAsset {
  const char* path;          // the URL path that serves it: "/" for index.html
  const char* content_type;  // with its charset
  const unsigned char* data;
  std::size_t size;
};

const std::vector<PageAsset>& page_assets();

}  // namespace subject_serve

#endif  // SUBJECT_WORKER_SERVE_PAGE_ASSETS_H_
