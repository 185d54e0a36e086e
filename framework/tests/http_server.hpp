// http_server.hpp — a small HTTP/1.0 server on 127.0.0.1 for test pages: serves fixed bodies and records
// what the pages send (POST bodies).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velloro/platform/fd_io.hpp"

// One thread accepts and answers connections one after another, while the test adds routes and
// reads the records from its own threads; mutex_ guards the three containers both sides use. A
// slow client holds up the ones behind it.
class HttpServer {
public:
    HttpServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        // The address was bound with port 0, so the kernel picked a free port; getsockname tells
        // which one, and url() builds on it.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, in the body: the socket already listens, and the members declared after
        // thread_ are built before serve() can use them.
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpServer() {
        // The order matters: the flag ends the loop in serve(), the join waits for a request still
        // being handled, and the socket is closed once nobody polls it.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port_) + path;
    }
    // `type` "redirect:URL" answers 302 to URL.
    void route(const std::string& path, std::string body, std::string type = "text/html; charset=utf-8") {
        std::lock_guard lock(mutex_);
        routes_[path] = {std::move(type), std::move(body)};
    }
    // POST bodies received for `path`, waiting up to `ms` for at least `count` of them.
    std::vector<std::string> posts(const std::string& path, size_t count = 1, int ms = 10000) {
        std::unique_lock lock(mutex_);
        // The condition is checked under the lock, before waiting and after each wake-up, so
        // earlier POSTs count and one for another path does not end the wait. On a timeout the
        // shorter list, perhaps empty, is returned.
        changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return posts_[path].size() >= count; });
        return posts_[path];
    }

    // Every request line seen, "GET /path" (without the query).
    std::vector<std::string> hits() {
        std::lock_guard lock(mutex_);
        return hits_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout lets the loop look at stop_ again even when no client connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }
    void handle(int c) {
        std::string data;
        char buf[4096];
        size_t header_end = std::string::npos;
        size_t want = 0;
        while (true) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) return;
            auto n = velloro::platform::fd_io::read_some(c, buf, sizeof buf);
            if (!n || *n == 0) break;
            data.append(buf, *n);
            // The whole buffer is searched after each read, because the blank line may be split
            // between two reads.
            if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
                auto cl = data.find("Content-Length: ");
                if (cl == std::string::npos) cl = data.find("content-length: ");
                // A match past the header end is body text and does not count; 16 is the length of
                // the header name with its colon and space.
                want = cl != std::string::npos && cl < header_end ? std::stoul(data.substr(cl + 16)) : 0;
            }
            // With the blank line at offset 100 and a length of 5, the request is complete at 109
            // bytes.
            if (header_end != std::string::npos && data.size() >= header_end + 4 + want) break;
        }
        if (header_end == std::string::npos) return;
        auto sp1 = data.find(' '), sp2 = data.find(' ', sp1 + 1);
        std::string method = data.substr(0, sp1), path = data.substr(sp1 + 1, sp2 - sp1 - 1);
        if (auto q = path.find('?'); q != std::string::npos) path = path.substr(0, q);
        std::string status = "200 OK", type = "text/plain", body;
        {
            std::lock_guard lock(mutex_);
            hits_.push_back(method + " " + path);
            if (method == "POST") {
                // A POST is recorded and answered 200 with an empty body, whether or not the path
                // has a route.
                posts_[path].push_back(data.substr(header_end + 4, want));
                changed_.notify_all();
            } else if (auto it = routes_.find(path); it != routes_.end()) {
                type = it->second.first;
                body = it->second.second;
            } else {
                status = "404 Not Found";
                body = "Not Found";
            }
        }
        std::string location;
        if (type.starts_with("redirect:")) {
            status = "302 Found";
            // A type of "redirect:/next" becomes "Location: /next".
            location = "Location: " + type.substr(9) + "\r\n";
            type = "text/plain";
        }
        std::string reply = "HTTP/1.0 " + status + "\r\n" + location + "Content-Type: " + type +
                            "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)velloro::platform::fd_io::send_all(c, reply);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::pair<std::string, std::string>> routes_;
    std::map<std::string, std::vector<std::string>> posts_;
    std::vector<std::string> hits_;
};
