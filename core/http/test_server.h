#pragma once

// For tests only: a cpp-httplib server (plain or TLS) on 127.0.0.1 at a free port, started on
// its own thread by the constructor and stopped and joined by the destructor. Register the
// handlers on server() before calling start(). Link the test with PkgConfig::CPP_HTTPLIB.

#include <httplib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace kiv::http::testing {

class LoopbackServer {
public:
    // A plain HTTP server.
    LoopbackServer() : m_server(std::make_unique<httplib::Server>()) {}
    // A TLS server with the given PEM certificate and key files.
    LoopbackServer(const std::string& certificate_path, const std::string& key_path)
        : m_server(std::make_unique<httplib::SSLServer>(certificate_path.c_str(), key_path.c_str())),
          m_scheme("https") {}
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer() { stop(); }

    httplib::Server& server() { return *m_server; }

    // Binds a free port on 127.0.0.1 and serves until stop(). Throws when the server cannot
    // bind or does not come up within ten seconds (a broken test machine, not a test result).
    void start() {
        if (!m_server->is_valid())
            throw std::runtime_error("test server is not valid (certificate or key unreadable?)");
        m_port = m_server->bind_to_any_port("127.0.0.1");
        if (m_port <= 0)
            throw std::runtime_error("test server could not bind 127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!m_server->is_running()) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("test server did not start");
            std::this_thread::yield();
        }
    }

    void stop() {
        if (m_thread.joinable()) {
            m_server->stop();
            m_thread.join();
        }
    }

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by the path (which starts with "/").
    std::string url(const std::string& path) const {
        return m_scheme + "://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    std::unique_ptr<httplib::Server> m_server;
    std::string m_scheme = "http";
    int m_port = 0;
    std::thread m_thread;
};

} // namespace kiv::http::testing
