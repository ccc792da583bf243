// The sign-in page's QR-code tab apart from its widgets: it asks the controller for a one-time
// token, shows it as a code, polls the controller for the code's authorisation until it is
// scanned and authorised, refused, or the poll budget is spent, and shows the cover's looks
// (scanned, refresh) on the way. The sign-in itself is the controller session's once it reports
// the code authorised. Its widget implements QrLoginView and forwards the user's actions here.
//
// Threads: every member runs on the main queue's thread; the knocks run on the process's
// Workers, and the session's notifications are queued onto the main queue and dropped once the
// logic is gone. At most one poll timer runs: a tick belongs to one run of polling and does
// nothing once that run has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/GatewayConfigModel.h"
#include "platform/Observations.h"
#include "platform/OwnedTasks.h"

namespace zelqa {

class TunnelServerNIOSession;

// What lies over the code: nothing, the scanned look (the success icon), or the refresh look
// (the refresh icon and "刷新二维码"). A click on a cover renews the code.
enum class QrCover { none, scanned, refresh };

class QrLoginView {
public:
    virtual ~QrLoginView() = default;
    // The code of `token`, or the placeholder picture when there is none yet.
    virtual void showCode(const std::optional<std::string>& token) = 0;
    virtual void showCover(QrCover cover) = 0;
    // The glow around the code: on while it waits to be scanned, off under a cover.
    virtual void setGlow(bool on) = 0;
    // The page's progress overlay.
    virtual void showProgress(const std::string& text) = 0;
    virtual void dismissProgress() = 0;
};

// What the tab uses of the controller session; of() gives a session's own. The knocks may run on
// any thread and may block (they resolve the host name); the rest is called on the main queue's
// thread.
struct QrLoginSession {
    std::function<bool()> ready;  // signed in: no code is asked for then
    std::function<void(const std::string& host, const std::string& port)> setKnockEndpoint;
    std::function<void()> useVersion2;  // the second-version commands
    std::function<void()> knockQrcode;
    // An authorisation poll, sent under the attempt number `polledUnder` (attemptNumber() when
    // the code polled arrived): its answer counts only while no other attempt began and the road
    // was not left since.
    std::function<void(std::uint64_t polledUnder)> knockAuthorityResult;
    std::function<std::uint64_t()> attemptNumber;
    // The tab was left or asks for a new code: the answers to the polls sent so far change nothing.
    std::function<void()> leaveRoad;
    std::function<std::optional<std::string>()> token;

    static QrLoginSession of(std::shared_ptr<TunnelServerNIOSession> session);
};

class QrLoginLogic {
public:
    static constexpr const char* kFetching = "正在获取二维码...";
    static constexpr const char* kAuthorising = "授权登录中";
    // The controller's authorisation states.
    static constexpr int kScanned = 1;
    static constexpr int kAuthorised = 2;
    static constexpr int kRefused = 3;

    // `signInWanted(false)`: an authorisation arrived for a code the tab no longer shows, so the
    // sign-in it starts must not stand; `signInWanted(true)`: the tab asks for a code again.
    QrLoginLogic(QrLoginView& view, QrLoginSession session, std::function<void(bool)> signInWanted = {});
    ~QrLoginLogic();
    QrLoginLogic(const QrLoginLogic&) = delete;
    QrLoginLogic& operator=(const QrLoginLogic&) = delete;

    // The user chose the QR tab; the code is asked for with the profile's endpoint (none, or a
    // session already signed in: no code comes, and the fetch check shows the refresh look).
    void enter(const std::optional<GatewayConfigModel>& profile);
    // The user went back to the password tab: polling stops and the tab asks for nothing more.
    void leave();
    // A click on the cover: a new code.
    void renew();

    // Answers of the controller session (also reached through the notifications of these names).
    void codeArrived();
    void authorityResult(const nlohmann::json& object);
    void notBind();
    // "knockUnanswered": the controller left a question unanswered; the code's, while the tab
    // waits for it, ends the wait as the fetch check does (refresh look). An unanswered poll is
    // followed by the next one.
    void questionUnanswered(const nlohmann::json& object);
    // The session closed ("disConnected") or failed to connect ("errorRes").
    void disConnected();

    bool showing() const { return showing_; }
    bool polling() const { return polling_; }
    int budget() const { return budget_; }

private:
    void requestCode();
    void fetchCheck(unsigned request);
    void startPolling();
    void pollTick(unsigned run);
    void stopPolling();
    void showRefresh(bool placeholder);

    QrLoginView& view;
    QrLoginSession session;
    std::function<void(bool)> signInWanted;
    bool showing_ = false;      // the QR tab is shown
    bool codeArrived_ = false;  // the code of the current request has come
    bool polling_ = false;
    bool authorising_ = false;  // the code was authorised; the session is signing in
    int budget_ = 0;
    unsigned request_ = 0;         // the current code request, for its fetch check
    unsigned run_ = 0;             // the current run of polling; ticks of any other do nothing
    std::uint64_t codeUnder_ = 0;  // the attempt number when the code shown arrived
    Observations observations;
    OwnedTasks<QrLoginLogic> tasks;
};

}  // namespace zelqa
