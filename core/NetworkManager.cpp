/*
 * Runs blocking libcurl transfers on pool threads and hands each outcome to a callback. The public
 * request methods check the URL, wrap transfer and callback in one closure and give it to spawn,
 * which queues it under mutex_; serve takes it out on a pool thread and runs it, with perform
 * doing the transfer. mutex_ guards waiting_, workers_ and stopping_ but is not held while a
 * transfer or callback runs, so a callback may ask for further requests. Requests leave the queue
 * in order, yet with several workers they can finish in any order.
 */
#include "core/NetworkManager.h"

#include <curl/curl.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/VemLogManager.h"
#include "platform/JsonParse.h"

namespace zelqa {

namespace {

// perform logs with this prefix too, so a failed requestText transfer also appears under it.
constexpr const char* kFunction = "netRequest(path:type:handler:) ";

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A complete http or https URL as curl parses it; anything else is not a URL here.
bool isRequestUrl(const std::string& path) {
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = curl_url_set(u, CURLUPART_URL, path.c_str(), 0) == CURLUE_OK;
    char* scheme = nullptr;
    if (ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        std::string s = scheme;
        ok = s == "http" || s == "https";
        curl_free(scheme);
    } else {
        ok = false;
    }
    curl_url_cleanup(u);
    return ok;
}

struct Body {
    std::string bytes;
    std::size_t limit = NetworkManager::kMaxBody;
    bool tooLong = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    size_t n = size * count;
    // The limit itself is allowed: with a limit of 10 and 8 bytes held, a chunk of 2 is stored and
    // one of 3 ends the transfer. Returning fewer bytes than given makes curl fail with a write
    // error, and tooLong lets perform log the real cause.
    if (body->bytes.size() + n > body->limit) {
        body->tooLong = true;
        return 0;
    }
    body->bytes.append(data, n);
    return n;
}

}  // namespace

NetworkManager& NetworkManager::shared() {
    static NetworkManager instance;
    return instance;
}

NetworkManager::NetworkManager(std::chrono::milliseconds timeout, std::size_t workers)
    : timeout_(timeout), poolSize_(workers) {
    globalInit();
}

NetworkManager::~NetworkManager() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // The threads are moved out so that join runs without the lock, which serve needs to empty
        // the queue. A callback must not destroy this object, since a thread cannot join itself.
        workers = std::move(workers_);
    }
    wake_.notify_all();
    for (auto& t : workers) t.join();
}

void NetworkManager::dropWaiting() {
    std::lock_guard lock(mutex_);
    // Closures already taken by serve run on. The waiting ones are destroyed under the lock, so
    // nothing a callback captured may call back into this object from its destructor.
    waiting_.clear();
}

void NetworkManager::netRequest(const std::string& path, bool type, Handler handler) {
    if (!isRequestUrl(path)) return;
    spawn(
        [this, path, type, handler = std::move(handler)] {
            const auto body = perform(path, type, kMaxBody);
            // perform has already logged the failure.
            if (!body) return;
            if (body->empty()) {
                ZLOG(DEBUG, std::string(kFunction) + "nil");
                return;
            }
            auto value = parseOutsideJson(*body);
            if (value.is_discarded()) {
                ZLOG(DEBUG, std::string(kFunction) + "answer is not JSON");
                return;
            }
            // An exception leaving a pool thread would end the process.
            try {
                handler(value);
            } catch (const std::exception& e) {
                ZLOG(ERROR, std::string(kFunction) + "handler failed: " + e.what());
            }
        },
        [] { ZLOG(DEBUG, std::string(kFunction) + "refused: no thread for it"); });
}

void NetworkManager::requestText(const std::string& path, TextHandler done, std::size_t maxBody) {
    if (!isRequestUrl(path)) {
        done(std::nullopt);
        return;
    }
    // Both closures need the one handler, and std::function needs closures it can copy. Only one
    // of the two gets to call it.
    auto shared = std::make_shared<TextHandler>(std::move(done));
    spawn(
        [this, path, shared, maxBody] {
            auto body = perform(path, false, maxBody);
            try {
                (*shared)(std::move(body));
            } catch (const std::exception& e) {
                ZLOG(ERROR, std::string("requestText: handler failed: ") + e.what());
            }
        },
        [shared] { (*shared)(std::nullopt); });
}

std::optional<std::string> NetworkManager::withQuery(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& params) {
    if (!isRequestUrl(url)) return std::nullopt;
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    for (const auto& [name, value] : params) {
        if (!ok) break;
        const std::string pair = name + "=" + value;
        ok = curl_url_set(u, CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE) == CURLUE_OK;
    }
    std::optional<std::string> out;
    char* full = nullptr;
    if (ok && curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
        out = full;
        curl_free(full);
    }
    curl_url_cleanup(u);
    return out;
}

void NetworkManager::spawn(std::function<void()> work, const std::function<void()>& refused) {
    {
        std::lock_guard lock(mutex_);
        // The pool is made with the first request; a thread the system refuses (a user's task
        // limit) leaves it smaller until a later request, and without any thread the request is
        // refused.
        while (!stopping_ && workers_.size() < poolSize_) {
            try {
                // The new thread may block on mutex_ at once; it gets on when this block releases
                // the lock.
                workers_.emplace_back([this] { serve(); });
            } catch (const std::system_error& e) {
                ZLOG(WARN, std::string("request thread not started: ") + e.what());
                break;
            }
        }
        if (!stopping_ && !workers_.empty() && waiting_.size() < kMaxWaiting) {
            waiting_.push_back(std::move(work));
            // A moved-from std::function has an unspecified state; clearing it makes the test
            // below mean "not queued".
            work = nullptr;
        }
    }
    if (work) {
        // Runs after the lock is released, because the refusal may call the user's handler, which
        // may ask for another request.
        refused();
        return;
    }
    wake_.notify_one();
}

void NetworkManager::serve() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            // Reached with an empty queue only when stopping, so requests queued before
            // destruction still run before the thread ends.
            if (waiting_.empty()) return;
            work = std::move(waiting_.front());
            waiting_.pop_front();
        }
        work();
    }
}

std::optional<std::string> NetworkManager::perform(const std::string& url, bool post, std::size_t maxBody) {
    CURL* curl = curl_easy_init();
    if (!curl) {
        ZLOG(DEBUG, std::string(kFunction) + "cannot create a request");
        return std::nullopt;
    }
    Body body;
    body.limit = maxBody;
    const long timeoutMs = static_cast<long>(timeout_.count());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for time-outs, which is unsafe with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Holds redirects to the same two schemes that isRequestUrl checked for the first URL.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The time-out is the longest wait for the connection and for the next data.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // This option takes whole seconds, so the time-out is rounded up: 1500 ms gives 2, and 0 ms is
    // raised to 1 because 0 would switch the check off.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeoutMs + 999) / 1000));
    // Caps the whole transfer, so a slow trickle cannot hold a worker indefinitely: 5000 ms gives
    // 60000, 90000 ms stays 90000.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max(timeoutMs, 60000L));
    if (post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // Without a body set here, curl would read the POST data from its read callback, by
        // default standard input.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);

    if (rc != CURLE_OK) {
        ZLOG(DEBUG, std::string(kFunction) + (body.tooLong ? "answer too long" : curl_easy_strerror(rc)));
        return std::nullopt;
    }
    // A member of a local is not moved implicitly; without std::move the body would be copied.
    return std::move(body.bytes);
}

}  // namespace zelqa
