// Loopback servers own their port: cpp-httplib's default socket options add SO_REUSEPORT,
// which lets a second server bind the same port silently and split the connections.
#pragma once

#include <httplib.h>

#include <sys/socket.h>

namespace veltaris::testing {

inline void own_port(httplib::Server& server) {
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

}  // namespace veltaris::testing
