#include "serve/connections.h"

#include <poll.h>
#include <sys/socket.h>

#include <vector>

namespace subject_serve {

Connections::~Connections() {
  if (!reaper_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  reaper_.join();
}

void Connections::start(unsigned limit) {
  limit_ = limit;
  reaper_ = std::thread([this] { reap(); });
}

void Connections::opened(MHD_Connection* c, Clock::time_point deadline) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  Watch w;
  w.fd = info != nullptr ? info->connect_fd : -1;
  w.armed = w.fd >= 0;
  w.deadline = deadline;
  w.idle_since = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  watches_[c] = w;
  if (open_.fetch_add(1) + 1 <= limit_) return;
  // Over the limit: the connection idle the longest makes room, or else (every one
  // has a request under way) the new one.
  Watch* oldest = &watches_[c];
  for (auto& [connection, other] : watches_)
    if (other.idle && other.fd >= 0 && other.idle_since < oldest->idle_since)
      oldest = &other;
  oldest->armed = false;
  ::shutdown(oldest->fd, SHUT_RDWR);
}

void Connections::request_began(MHD_Connection* c) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = watches_.find(c);
  if (it != watches_.end()) it->second.idle = false;
}

void Connections::request_ended(MHD_Connection* c) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = watches_.find(c);
  if (it == watches_.end()) return;
  it->second.idle = true;
  it->second.idle_since = Clock::now();
}

void Connections::closed(MHD_Connection* c) {
  std::lock_guard<std::mutex> lock(mutex_);
  watches_.erase(c);
  open_.fetch_sub(1);
}

void Connections::watch(MHD_Connection* c, Clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = watches_.find(c);
  if (it == watches_.end()) return;
  it->second.armed = true;
  it->second.deadline = deadline;
}

void Connections::unwatch(MHD_Connection* c) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = watches_.find(c);
  if (it != watches_.end()) it->second.armed = false;
}

void Connections::hold(MHD_Connection* c, std::function<void()> gone) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = watches_.find(c);
  if (it != watches_.end()) it->second.gone = std::move(gone);
}

void Connections::release(MHD_Connection* c) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = watches_.find(c);
  if (it != watches_.end()) it->second.gone = nullptr;
}

// A client past its deadline loses its connection: shutting the socket down makes
// libmicrohttpd's loop see it closed and clean it up. The entry goes before the
// library closes the descriptor (its closing notice comes first), so a descriptor
// number taken again by another connection is never shut by mistake.
//
// A client that waits for an answer has nothing more to send, so its end of the
// connection closing (POLLRDHUP) or failing means it has gone.
void Connections::reap() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::vector<std::function<void()>> gone;
  while (!stop_) {
    wake_.wait_for(lock, std::chrono::milliseconds(100));
    const Clock::time_point now = Clock::now();
    for (auto& [connection, w] : watches_) {
      if (w.armed && now > w.deadline) {
        w.armed = false;
        ::shutdown(w.fd, SHUT_RDWR);
      }
      if (w.gone && w.fd >= 0) {
        pollfd p{w.fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
          gone.push_back(std::move(w.gone));
          w.gone = nullptr;
        }
      }
    }
    if (gone.empty()) continue;
    // Called unlocked: they take other locks (the pool's).
    lock.unlock();
    for (auto& call : gone) call();
    gone.clear();
    lock.lock();
  }
}

}  // namespace subject_serve
