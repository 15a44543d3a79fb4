#pragma once
// Whether the client of a request is still there. A long solve asks this while it runs, so
// that a closed tab or a script that gave up does not leave a solver working for nobody.

#include <httplib.h>

#include <functional>

namespace circuva::app {

// A check, for use on the request's own thread while its handler runs, that turns true
// once the client has closed (or reset) its connection. Empty when the connection cannot
// be found; the request then counts as never abandoned.
std::function<bool()> client_gone_check(const httplib::Request& req);

// Whether the peer of a connected socket has closed or reset it; data still unread, or
// nothing yet, means it is there.
bool socket_peer_gone(int fd);

}  // namespace circuva::app
