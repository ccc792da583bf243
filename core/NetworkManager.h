// One plain HTTP request to a full URL whose JSON answer goes to a callback; the sign-in window
// looks up the public address and its location with it. No retry, no headers, no body, no
// cancellation. HTTPS peers are always verified.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace zelqa {

class NetworkManager {
public:
    using Handler = std::function<void(const nlohmann::json&)>;

    // The process-wide instance.
    static NetworkManager& shared();

    // `timeout`: the longest wait for the connection and the longest time without data.
    explicit NetworkManager(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits for the requests still running (each ends within its time-outs).
    ~NetworkManager();
    NetworkManager(const NetworkManager&) = delete;
    NetworkManager& operator=(const NetworkManager&) = delete;

    // Returns at once. `path` is a complete http or https URL; `type` true sends POST, false GET.
    // When the answer's body (whatever its status) parses as JSON, `handler` gets it, on a
    // background thread and at most once. A URL that is not valid ends without a call and without
    // a log line; every other failure (time-out, connection error, empty or non-JSON body) ends with
    // one DEBUG log line and no call.
    void netRequest(const std::string& path, bool type, Handler handler);

    // Largest body accepted; a longer answer counts as a failure.
    static constexpr std::size_t kMaxBody = 1024 * 1024;

private:
    void run(std::string url, bool post, Handler handler);

    std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
};

}  // namespace zelqa
