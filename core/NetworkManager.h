// One plain HTTP request to a full URL whose JSON answer goes to a callback; the sign-in window
// looks up the public address and its location with it. No retry, no headers, no body, no
// cancellation. HTTPS peers are always verified. Requests run on a small fixed pool of threads, so
// however many are asked for (an icon per resource, addresses the controller chose), the threads
// and connections stay few; the rest wait their turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
    // `workers`: requests running at once.
    explicit NetworkManager(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                            std::size_t workers = 4);
    // Waits for the requests asked for (each ends within its time-outs).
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
    // request failed, its body is longer than `maxBody`, `path` is not an http or https URL or no
    // thread could be started for it. `done` runs once (unless dropped while waiting): on a
    // background thread, or at once on the calling thread when the request is refused.
    using TextHandler = std::function<void(std::optional<std::string> body)>;
    void requestText(const std::string& path, TextHandler done, std::size_t maxBody = kMaxBody);

    // The requests still waiting for a thread end without a call.
    void dropWaiting();

    // `url` with the parameters appended to its query in order, names and values percent-encoded;
    // nothing when `url` is not an http or https URL.
    static std::optional<std::string> withQuery(
        const std::string& url, const std::vector<std::pair<std::string, std::string>>& params);

    // Largest body accepted; a longer answer counts as a failure.
    static constexpr std::size_t kMaxBody = 1024 * 1024;
    // Requests waiting for a thread; a further one is refused.
    static constexpr std::size_t kMaxWaiting = 65536;

private:
    // Queues `work` for the pool; `refused` runs instead, on the calling thread, when the queue is
    // full or no thread of the pool could be started.
    void spawn(std::function<void()> work, const std::function<void()>& refused);
    void serve();
    // The body of one request; nothing on failure (logged at DEBUG with `what`).
    std::optional<std::string> perform(const std::string& url, bool post, std::size_t maxBody);

    std::chrono::milliseconds timeout_;
    std::size_t poolSize_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> waiting_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
};

}  // namespace zelqa
