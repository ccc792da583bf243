// One plain HTTP request to a full URL whose JSON answer goes to a callback; the sign-in window
// looks up the public address and its location with it. No retry, no headers, no body, no
// cancellation. HTTPS peers are always verified.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

    // A GET of `path` whose body (whatever the status) goes to `done` as text, or nothing when the
    // request failed or `path` is not an http or https URL. `done` runs exactly once: on a
    // background thread, or at once on the calling thread for a URL that is not valid.
    using TextHandler = std::function<void(std::optional<std::string> body)>;
    void requestText(const std::string& path, TextHandler done);

    // `url` with the parameters appended to its query in order, names and values percent-encoded;
    // nothing when `url` is not an http or https URL.
    static std::optional<std::string> withQuery(
        const std::string& url, const std::vector<std::pair<std::string, std::string>>& params);

    // Largest body accepted; a longer answer counts as a failure.
    static constexpr std::size_t kMaxBody = 1024 * 1024;

private:
    // Runs `work` on a thread of its own, counted for the destructor.
    void spawn(std::function<void()> work);
    // The body of one request; nothing on failure (logged at DEBUG with `what`).
    std::optional<std::string> perform(const std::string& url, bool post);

    std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
};

}  // namespace zelqa
