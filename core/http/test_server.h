#pragma once

// For tests only: a cpp-httplib server (plain or TLS) on 127.0.0.1 at a free port, served on its
// own thread from start() and stopped and joined by stop() or the destructor. Register the
// handlers on server() before calling start(). A Gate holds a handler until the test opens it.
// Link the test with PkgConfig::CPP_HTTPLIB.

#include <httplib.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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
        // Loopback requests must never go through a proxy the machine may have configured.
        ::setenv("NO_PROXY", "127.0.0.1", 1);
        ::setenv("no_proxy", "127.0.0.1", 1);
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

// Lets a handler hold its response until the test opens the gate, so that timeouts can be
// provoked without a sleeping server. Open it before the server stops (at the latest after
// twenty seconds the handler goes on by itself).
class Gate {
public:
    void wait() {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_open; });
    }
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

} // namespace kiv::http::testing
