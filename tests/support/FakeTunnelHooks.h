// A stand-in for the controller session as the helper launcher sees it: records what the
// launcher reports, safe to read from the test thread while the launcher's threads write.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "dataplane/UTunnelProviderManager.h"

namespace zelqa::test {

struct FakeHooks : TunnelSessionHooks {
    mutable std::mutex mutex;
    bool connected = false;
    int notified = 0;
    std::vector<std::string> failures;
    std::vector<std::string> toasts;
    bool tunConnect() const override {
        std::lock_guard l(mutex);
        return connected;
    }
    void setTunConnect(bool c) override {
        std::lock_guard l(mutex);
        connected = c;
    }
    void notifyTunnelState() override {
        std::lock_guard l(mutex);
        ++notified;
    }
    void markGwCenterFailed(const std::string& t) override {
        std::lock_guard l(mutex);
        failures.push_back(t);
    }
    void showFailureToast(const std::string& t) override {
        std::lock_guard l(mutex);
        toasts.push_back(t);
    }
    std::size_t toastCount() const {
        std::lock_guard l(mutex);
        return toasts.size();
    }
    std::vector<std::string> failureList() const {
        std::lock_guard l(mutex);
        return failures;
    }
};

}  // namespace zelqa::test
