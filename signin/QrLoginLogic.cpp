#include "signin/QrLoginLogic.h"

#include <utility>

#include "controller/TunnelServerNIOSession.h"
#include "core/JsonRead.h"
#include "core/VemLogManager.h"
#include "platform/NotificationNames.h"
#include "platform/Timing.h"

namespace zelqa {

using nlohmann::json;

QrLoginSession QrLoginSession::of(std::shared_ptr<TunnelServerNIOSession> s) {
    QrLoginSession q;
    q.ready = [s] { return s->linkReady(); };
    q.setKnockEndpoint = [s](const std::string& host, const std::string& port) {
        s->signInState().setKnockaddr(host);
        s->signInState().setKnockport(port);
    };
    q.useVersion2 = [s] { s->signInState().setVerifyNew(true); };
    q.knockQrcode = [s] { s->knockQrcode(); };
    q.knockAuthorityResult = [s](std::uint64_t polledUnder) { s->knockAuthorityResult(polledUnder); };
    q.attemptNumber = [s] { return s->attemptNumber(); };
    q.leaveRoad = [s] { s->leaveQrRoad(); };
    q.token = [s] { return s->accountState().token(); };
    return q;
}

QrLoginLogic::QrLoginLogic(QrLoginView& v, QrLoginSession s, std::function<void(bool)> wanted)
    : view(v), session(std::move(s)), signInWanted(std::move(wanted)), tasks(*this) {
    budget_ = Timing::current().qrPollBudget;
    observations.on(note::qrcode, [this](const json&) { codeArrived(); });
    observations.on(note::authorityresult, [this](const json& object) { authorityResult(object); });
    observations.on(note::notBind, [this](const json&) { notBind(); });
    observations.on(note::knockUnanswered, [this](const json& object) { questionUnanswered(object); });
    observations.on(note::disConnected, [this](const json&) { disConnected(); });
    observations.on(note::errorRes, [this](const json&) { disConnected(); });
}

QrLoginLogic::~QrLoginLogic() {
    tasks.cancel();
    observations.stopAll();
}

void QrLoginLogic::enter(const std::optional<GatewayConfigModel>& profile) {
    if (showing_) return;
    if (!session.ready() && profile) {
        session.setKnockEndpoint(profile->gwHost, profile->gwPort);
        tasks.postAfter(Timing::current().qrKnockDelay, [request = request_ + 1](QrLoginLogic& tab) {
            // Only while the tab still asks for this code.
            if (tab.showing_ && tab.request_ == request && !tab.codeArrived_) tab.requestCode();
        });
    }
    session.useVersion2();
    view.showCode(std::nullopt);
    view.setGlow(true);
    showing_ = true;
    codeArrived_ = false;
    ++request_;
    if (signInWanted) signInWanted(true);
    view.showProgress(kFetching);
    tasks.postAfter(Timing::current().qrFetchCheck,
                    [request = request_](QrLoginLogic& tab) { tab.fetchCheck(request); });
}

void QrLoginLogic::leave() {
    if (!showing_) return;
    session.leaveRoad();
    view.dismissProgress();
    session.useVersion2();
    showing_ = false;
    stopPolling();
    view.showCover(QrCover::none);
}

void QrLoginLogic::renew() {
    if (!showing_) return;
    session.leaveRoad();
    codeArrived_ = false;
    ++request_;
    view.setGlow(true);
    stopPolling();
    view.showCode(std::nullopt);
    view.dismissProgress();
    view.showCover(QrCover::none);
    if (signInWanted) signInWanted(true);
    requestCode();
    view.showProgress(kFetching);
    tasks.postAfter(Timing::current().qrFetchCheck,
                    [request = request_](QrLoginLogic& tab) { tab.fetchCheck(request); });
}

void QrLoginLogic::requestCode() {
    // The knock resolves the host name: never on the main queue's thread.
    tasks.inBackground([knock = session.knockQrcode] { knock(); });
}

void QrLoginLogic::fetchCheck(unsigned request) {
    if (request != request_ || !showing_ || codeArrived_) return;
    view.dismissProgress();
    showRefresh(true);
}

void QrLoginLogic::questionUnanswered(const json& object) {
    if (readText(object, "command") != "qrcode") return;
    fetchCheck(request_);
}

void QrLoginLogic::codeArrived() {
    // A code nobody asks for any more (the tab was left, or this request's code already came) is
    // dropped: polling it on a hidden tab would sign the user in when someone scanned it later.
    if (!showing_ || codeArrived_) {
        ZLOG(DEBUG, "a QR code arrived that the sign-in page no longer asks for; it is dropped");
        return;
    }
    codeArrived_ = true;
    // Every poll of this code goes out under the attempt number of its arrival: a poll sent after
    // another attempt began carries the number that attempt moved on from, so its answer counts
    // for nothing.
    codeUnder_ = session.attemptNumber();
    tasks.postAfter(Timing::current().qrShowDelay, [request = request_](QrLoginLogic& tab) {
        if (!tab.showing_ || tab.request_ != request) return;
        tab.view.showCode(tab.session.token().value_or(""));
        tab.view.showCover(QrCover::none);
        tab.view.dismissProgress();
        tab.startPolling();
    });
}

void QrLoginLogic::startPolling() {
    stopPolling();  // the timer of an earlier code goes first: one poll timer at most
    polling_ = true;
    const unsigned run = run_;
    tasks.postAfter(Timing::current().qrPollInterval, [run](QrLoginLogic& tab) { tab.pollTick(run); });
}

void QrLoginLogic::pollTick(unsigned run) {
    if (!polling_ || run != run_) return;  // a tick of a run that has ended
    if (budget_ >= 0) {
        budget_ -= 2;
        tasks.inBackground([knock = session.knockAuthorityResult, under = codeUnder_] { knock(under); });
        tasks.postAfter(Timing::current().qrPollInterval, [run](QrLoginLogic& tab) { tab.pollTick(run); });
        return;
    }
    // The code expired unanswered.
    if (showing_)
        showRefresh(false);
    else
        stopPolling();
}

void QrLoginLogic::stopPolling() {
    polling_ = false;
    authorising_ = false;
    ++run_;
    budget_ = Timing::current().qrPollBudget;
}

void QrLoginLogic::showRefresh(bool placeholder) {
    if (placeholder) view.showCode(std::nullopt);
    view.showCover(QrCover::refresh);
    view.setGlow(false);
    stopPolling();
}

void QrLoginLogic::authorityResult(const json& object) {
    const json* state = object.is_object() && object.contains("state") ? &object["state"] : nullptr;
    // Only a number counts: the text "2" is not the state 2.
    if (!state || !state->is_number_integer()) return;
    const int value = state->get<int>();
    if (!showing_ || !polling_) {
        // An answer to a poll sent before the tab was left (or its code expired): it shows nothing
        // and the sign-in an authorisation starts must not stand.
        if (value == kAuthorised) {
            ZLOG(INFO, "a QR code was authorised after the sign-in page stopped asking; it signs nobody in");
            if (signInWanted) signInWanted(false);
        }
        return;
    }
    switch (value) {
        case kScanned:
            view.showCover(QrCover::scanned);
            view.setGlow(false);
            break;
        case kAuthorised:
            view.showProgress(kAuthorising);
            stopPolling();
            authorising_ = true;
            break;
        case kRefused:
            showRefresh(false);
            break;
        default:
            break;
    }
}

void QrLoginLogic::notBind() {
    // The device was not trusted: this code's sign-in is over.
    if (showing_) {
        view.showCover(QrCover::refresh);
        view.setGlow(false);
    }
    stopPolling();
}

void QrLoginLogic::disConnected() {
    if (!showing_) return;
    if (authorising_) {
        // The authorised code's sign-in failed: the code is used up, so a new one is offered
        // rather than leaving the tab on a code nobody polls.
        showRefresh(false);
        return;
    }
    if (codeArrived_) return;
    view.dismissProgress();
    showRefresh(true);
}

}  // namespace zelqa
