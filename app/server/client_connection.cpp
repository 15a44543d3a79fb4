#include "app/server/client_connection.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace circuva::app {

#ifdef _WIN32

// Windows has no list of a process's descriptors to find the request's socket in, and the HTTP
// library does not hand it over: a request there counts as never abandoned (an explicit stop
// still ends its solve).
std::function<bool()> client_gone_check(const httplib::Request&) { return {}; }

bool socket_peer_gone(int fd) {
  const auto socket = static_cast<SOCKET>(fd);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket, &readable);
  timeval no_wait{0, 0};
  const int ready = ::select(0, &readable, nullptr, nullptr, &no_wait);
  if (ready == 0) return false;
  if (ready < 0) return true;
  char byte;
  return ::recv(socket, &byte, 1, MSG_PEEK) <= 0;  // orderly close, reset, or no longer connected
}

#else

namespace {

struct Endpoint {
  std::string host;
  int port = -1;
};

// The address as the HTTP library writes it (numeric host, numeric port).
std::optional<Endpoint> endpoint_of(const sockaddr_storage& address, socklen_t length) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return std::nullopt;
  }
  return Endpoint{host, std::atoi(port)};
}

// The descriptor of this process's connection from remote_addr:remote_port to local_port.
// The library does not hand its socket to the handler, so it is looked up among ours.
std::optional<int> find_connection(const httplib::Request& req) {
  if (req.remote_port <= 0 || req.local_port <= 0) return std::nullopt;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::optional<int> found;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) continue;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) continue;
    auto here = endpoint_of(local, local_length);
    auto there = endpoint_of(peer, peer_length);
    if (here && there && here->port == req.local_port && there->port == req.remote_port &&
        there->host == req.remote_addr) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

bool socket_peer_gone(int fd) {
  char byte;
  for (;;) {
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;  // orderly close
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;  // reset, or no longer connected
  }
}

std::function<bool()> client_gone_check(const httplib::Request& req) {
  const std::optional<int> fd = find_connection(req);
  if (!fd) return {};
  return [fd = *fd] { return socket_peer_gone(fd); };
}

#endif

}  // namespace circuva::app
