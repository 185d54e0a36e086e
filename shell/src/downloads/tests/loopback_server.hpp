// loopback_server.hpp — a real HTTP peer on 127.0.0.1 (or ::1) for the download tests: it reads each
// request head, keeps its raw bytes, and answers with the test's own function, byte by byte if need be.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velloro::shell::downloads::testing {

// One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing to a closed
// peer into an error instead of a process-ending SIGPIPE, and an error just ends the sending, as a
// client may leave early.
inline void send_text(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

inline void pause_for(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

// Serves one connection at a time on its own thread: accept, read the head, record it, respond,
// close. The responder runs on that thread, so a slow one holds up the next connection and the
// destructor. It must leave the descriptor open, because serve closes it.
class LoopbackServer {
public:
    using Responder = std::function<void(int fd, const std::string& request)>;

    // The port is left at 0, so bind picks a free one and getsockname reads it back. Listening
    // begins before the constructor returns, so a client can connect at once.
    explicit LoopbackServer(Responder respond, bool ipv6 = false) : respond_(std::move(respond)) {
        listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            ::listen(listener_, 16);
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin6_port);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            ::listen(listener_, 16);
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
        // Started last, because serve uses listener_ from the new thread.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        // The flag is raised before the shutdown so that serve, once woken, leaves its loop.
        // Closing waits for the join, or serve could poll a descriptor number already reused.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            // The 100 ms timeout makes the loop look at stopping_ again even when nobody connects.
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string request;
            char buffer[4096];
            // All text so far is searched, since the blank line may be split between two receives.
            // A close, an error or 5 s of silence also ends the reading, and whatever came is
            // still recorded and answered.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd c{fd, POLLIN, 0};
                if (::poll(&c, 1, 5000) <= 0) break;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            {
                // The lock is dropped before the responder runs, so requests() never waits for a
                // slow answer.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            respond_(fd, request);
            ::close(fd);
        }
    }

    Responder respond_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A response head and body, sent at once.
inline LoopbackServer::Responder answer(std::string bytes) {
    return [bytes = std::move(bytes)](int fd, const std::string&) { send_text(fd, bytes); };
}

// Both ends of one loopback TCP connection: the client's descriptor and the server's.
struct SocketPair {
    int client = -1;
    int server = -1;
    // One thread can make both ends because the kernel completes the connection in the listen
    // queue before accept is called. The listener is not needed after that.
    SocketPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    // A value of -1 marks an end already handed over or closed, so no descriptor is closed twice.
    ~SocketPair() {
        if (server >= 0) ::close(server);
        if (client >= 0) ::close(client);
    }
    // Hands the client end to its owner.
    int take_client() { return std::exchange(client, -1); }
    void close_server() { ::close(std::exchange(server, -1)); }
};

}  // namespace velloro::shell::downloads::testing
