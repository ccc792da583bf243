#include "controller/ConnectionTests.h"

#include <mutex>
#include <optional>
#include <utility>

#include "controller/TunnelServerNIOSession.h"

namespace zelqa {

namespace {

class OwnKnockTests : public ConnectionTests {
public:
    explicit OwnKnockTests(std::shared_ptr<TunnelServerNIOSession> tested)
        : state_(std::make_shared<State>()) {
        state_->tested = std::move(tested);
    }

    // On the tested session's event loop: a test's session is made there, so its threads (and
    // sockets) are where the tested session's are.
    void run(const ConnectionTestRequest& request) override {
        const auto tested = state_->tested;
        tested->postToEventLoop([state = state_, request] {
            const auto session = state->ownSession();
            const bool knock = request.kind == ConnectionTestKind::knock;
            session->testConnect(request.address, request.port, request.knockPort, knock ? 1 : 0,
                                 knock ? std::optional<std::string>(request.userName) : std::nullopt,
                                 knock ? std::optional<std::string>(request.password) : std::nullopt);
        });
    }

private:
    struct State {
        std::shared_ptr<TunnelServerNIOSession> tested;
        std::mutex mutex;
        std::shared_ptr<TunnelServerNIOSession> own;

        // Made at the first test and kept for the next ones: a test still running on it reports,
        // and a controller that asked for the older knock gets it at the next knock test.
        std::shared_ptr<TunnelServerNIOSession> ownSession() {
            std::lock_guard lock(mutex);
            if (!own) {
                // Its notifications go where the tested session's go; the tested session is only read.
                own = TunnelServerNIOSession::createApart(
                    tested->sysInfo(), std::shared_ptr<NotificationCenter>(tested, &tested->notices()));
                own->signInState().setVerifyNew(tested->signInState().verifyNew());
            }
            return own;
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<ConnectionTests> connectionTestsOf(std::shared_ptr<TunnelServerNIOSession> session) {
    return std::make_shared<OwnKnockTests>(std::move(session));
}

}  // namespace zelqa
