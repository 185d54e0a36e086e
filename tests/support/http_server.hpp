// http_server.hpp — a small HTTP/1.0 server on 127.0.0.1 for test pages: serves fixed bodies or the
// answers of the test's own functions, records every request (with its headers) and what the pages
// send (POST bodies). Each connection is served on a thread of its own, so a connection the engine
// opens early and leaves idle holds up no other.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velloro/platform/fd_io.hpp"

// Accepts connections on one thread, in serve(), and hands each to answer(), which reads one
// request, records it and sends one reply before the socket is closed. A POST has its body stored
// and wakes a test waiting in posts(); another method is looked up by exact path in the routes,
// and 404 is the answer when there is none. mutex_ guards routes_, posts_ and requests_, which the
// connection threads share with the test. On destruction stop_ ends the loops, and the accepting
// thread is joined before the threads it started.
struct HttpRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // after the "?", if any
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // answer() stores names lowered, so the caller must pass "content-type", not "Content-Type"; a
    // missing header and an empty one both give "".
    std::string header(const std::string& lower_case_name) const {
        auto it = headers.find(lower_case_name);
        return it == headers.end() ? "" : it->second;
    }
};

struct HttpReply {
    std::string status = "200 OK";
    std::string type = "text/html; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers{};
};

class HttpServer {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    HttpServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 64);
        // The zeroed address asks for port 0, which lets the system pick a free one; reading the
        // address back tells which, so servers of several tests do not collide.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpServer() {
        stop_ = true;
        // This thread alone adds to connections_, so the vector is settled only after the join;
        // walking it earlier would be a race.
        thread_.join();
        for (auto& t : connections_) t.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port_) + path;
    }
    // `type` "redirect:URL" answers 302 to URL.
    void route(const std::string& path, std::string body, std::string type = "text/html; charset=utf-8") {
        HttpReply reply{"200 OK", std::move(type), std::move(body)};
        if (reply.type.starts_with("redirect:")) {
            // "redirect:" is 9 characters long, so "redirect:/next" gives the Location "/next".
            reply.headers.emplace_back("Location", reply.type.substr(9));
            reply.status = "302 Found";
            reply.type = "text/plain";
        }
        std::lock_guard lock(mutex_);
        routes_[path] = [reply = std::move(reply)](const HttpRequest&) { return reply; };
    }
    // GET requests of `path` are answered by `handler`.
    void handle(const std::string& path, Handler handler) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(handler);
    }
    // POST bodies received for `path`, waiting up to `ms` for at least `count` of them.
    std::vector<std::string> posts(const std::string& path, size_t count = 1, int ms = 10000) {
        std::unique_lock lock(mutex_);
        // Bodies are kept, not consumed: after one POST has been seen, waiting for the next takes
        // count 2. On timeout the shorter list is returned, so the caller has to check its size.
        changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return posts_[path].size() >= count; });
        return posts_[path];
    }

    // Every request line seen, "GET /path" (without the query).
    std::vector<std::string> hits() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : requests_) out.push_back(r.method + " " + r.path);
        return out;
    }
    // Every request seen, in the order they arrived.
    std::vector<HttpRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit is how often stop_ is looked at; a blocking accept would keep the
            // destructor waiting for a connection.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            connections_.emplace_back([this, c] {
                answer(c);
                ::close(c);
            });
        }
    }
    static std::string lower(std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        return s;
    }
    void answer(int c) {
        std::string data;
        char buf[4096];
        size_t header_end = std::string::npos;
        size_t want = 0;
        HttpRequest request;
        while (!stop_) {
            pollfd p{c, POLLIN, 0};
            // Two seconds without a byte drop the connection, with no reply and no record of it.
            // The limit applies to each wait, not to the request as a whole.
            if (::poll(&p, 1, 2000) <= 0) return;
            auto n = velloro::platform::fd_io::read_some(c, buf, sizeof buf);
            if (!n || *n == 0) break;
            data.append(buf, *n);
            // Searched in everything received so far, since the blank line may be split between
            // two reads; the first test keeps the headers from being parsed twice.
            if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
                for (std::size_t at = data.find("\r\n") + 2; at < header_end;) {
                    const std::size_t end = data.find("\r\n", at);
                    const std::string line = data.substr(at, end - at);
                    const std::size_t colon = line.find(':');
                    if (colon != std::string::npos) {
                        std::string value = line.substr(colon + 1);
                        value.erase(0, value.find_first_not_of(' '));
                        request.headers[lower(line.substr(0, colon))] = value;
                    }
                    at = end + 2;
                }
                const std::string length = request.header("content-length");
                want = length.empty() ? 0 : std::stoul(length);
            }
            // The 4 is the length of the \r\n\r\n that ends the headers: with header_end 60 and a
            // body of 5, 69 bytes must be in.
            if (header_end != std::string::npos && data.size() >= header_end + 4 + want) break;
        }
        if (header_end == std::string::npos) return;
        // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters
        // from 4, "/a?b=1", split below into "/a" and "b=1".
        auto sp1 = data.find(' '), sp2 = data.find(' ', sp1 + 1);
        request.method = data.substr(0, sp1);
        request.path = data.substr(sp1 + 1, sp2 - sp1 - 1);
        if (auto q = request.path.find('?'); q != std::string::npos) {
            request.query = request.path.substr(q + 1);
            request.path = request.path.substr(0, q);
        }
        request.body = data.substr(header_end + 4, want);
        HttpReply reply{"404 Not Found", "text/plain", "Not Found"};
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            if (request.method == "POST") {
                posts_[request.path].push_back(request.body);
                changed_.notify_all();
                // A POST is answered here even where the path has a route: its handler is not
                // called.
                reply = HttpReply{"200 OK", "text/plain", ""};
            } else if (auto it = routes_.find(request.path); it != routes_.end()) {
                handler = it->second;
            }
        }
        // Run on a copy and outside the lock, so a handler may call hits() or route() on this
        // server; mutex_ is not recursive, and calling the handler under it would deadlock.
        if (handler) reply = handler(request);
        std::string head = "HTTP/1.0 " + reply.status + "\r\nContent-Type: " + reply.type +
                           "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
        (void)velloro::platform::fd_io::send_all(c, head + reply.body);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> connections_;  // touched by the accepting thread only, then joined
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Handler> routes_;
    std::map<std::string, std::vector<std::string>> posts_;
    std::vector<HttpRequest> requests_;
};
