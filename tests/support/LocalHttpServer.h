// A one-connection-at-a-time HTTP peer on loopback for the HTTP client's tests: answers every
// request with a fixed reply, or holds the connection open without a byte when the reply is empty,
// until it is destroyed. It records the requests it saw.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/Socket.h"

namespace zelqa::test {

class LocalHttpServer {
public:
    explicit LocalHttpServer(std::string reply) : reply_(std::move(reply)) {
        server_.listen();
        thread_ = std::thread([this] { serve(); });
    }
    ~LocalHttpServer() {
        stop_ = true;
        thread_.join();
    }
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    std::string url(const std::string& path = "/ip") const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
    }
    std::string lastRequest() {
        std::lock_guard lock(m_);
        return requests_.empty() ? std::string() : requests_.back();
    }
    std::size_t requestCount() {
        std::lock_guard lock(m_);
        return requests_.size();
    }

    // An HTTP/1.1 answer with the status, content type and body, closing the connection.
    static std::string response(int status, const std::string& type, const std::string& body) {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    void serve() {
        using namespace std::chrono_literals;
        while (!stop_) {
            auto peer = server_.accept(1);
            if (!peer) continue;
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
                auto got = peer->read(4096, 1);
                if (got) request.append(got->begin(), got->end());
            }
            {
                std::lock_guard lock(m_);
                requests_.push_back(request);
            }
            if (reply_.empty()) {
                while (!stop_) std::this_thread::sleep_for(20ms);
            } else {
                // As bytes: a binary body (an image) holds NULs that a text send would stop at.
                peer->send(std::span(reinterpret_cast<const std::uint8_t*>(reply_.data()), reply_.size()));
            }
        }
    }

    TCPServer server_{"127.0.0.1", 0};
    std::string reply_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace zelqa::test
