// Loopback servers own their port: cpp-httplib's default socket options add SO_REUSEPORT,
// which lets a second server bind the same port silently and split the connections.
#pragma once

#include <httplib.h>

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

namespace veltaris::testing {

inline void own_port(httplib::Server& server) {
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

// A server with the test's own routes (plain or TLS), listening on a free loopback port
// from its own thread until the object goes.
class Listening {
public:
    explicit Listening(httplib::Server& server) : server_(server) {
        own_port(server_);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Listening() {
        server_.stop();
        thread_.join();
    }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

    int port() const { return port_; }
    std::string url(const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    httplib::Server& server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace veltaris::testing
