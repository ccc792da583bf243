// Throwaway network namespaces for tests: created with a per-run name, wired only to each other,
// removed when the object dies (and at exit, and stale ones of dead runs on the next run).
// Nothing here touches the network of the machine's own namespace.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "tests/support/TestApart.h"

namespace zelqa::test {

class NetNs {
public:
    // Why namespaces cannot be used here (not root, no CAP_NET_ADMIN, no `ip`); absent when they can.
    static std::optional<std::string> unavailableReason();

    // Creates "zq-<pid>-<n>-<tag>" with its loopback up. Throws std::runtime_error on failure.
    explicit NetNs(std::string_view tag);
    ~NetNs();
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;

    const std::string& name() const { return name_; }

    // Runs `ip -n <name> args...`; throws std::runtime_error with its output when it fails.
    void ip(const std::vector<std::string>& args) const;

    // A veth pair whose ends live in `a` and `b` from the start (never in the caller's namespace).
    static void vethPair(const NetNs& a, const std::string& aName, const NetNs& b, const std::string& bName);

    // Runs `fn` on a new thread that has entered the namespace and returns its result; an
    // exception of `fn` is rethrown here. Sockets, netlink and /proc/thread-self/net of that thread
    // see the namespace; /proc/net does not (it follows the process's first thread).
    template <class F>
    auto run(F&& fn) const -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        std::exception_ptr error;
        std::conditional_t<std::is_void_v<R>, int, std::optional<R>> result{};
        std::thread worker([&] {
            try {
                enter();
                if constexpr (std::is_void_v<R>) {
                    fn();
                } else {
                    result.emplace(fn());
                }
            } catch (...) {
                error = std::current_exception();
            }
        });
        worker.join();
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<R>) return std::move(*result);
    }

    // Runs `test` of this program (a DISABLED_ one, see TestApart.h) in a process of its own that
    // starts in the namespace (so /proc/net is the namespace's too), through `ip netns exec`, with
    // `environment` ("NAME=value") added to ours; it is killed after `limit`.
    SpawnResult runTestInside(const std::string& test, std::vector<std::string> environment,
                              std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

    // Polls `ready` until it is true or `limit` passes; true when it became true.
    static bool waitUntil(const std::function<bool()>& ready,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    // Moves the calling thread into the namespace; throws std::runtime_error.
    void enter() const;

    std::string name_;
};

}  // namespace zelqa::test
