/*
 * Compares the session's process list with the processes running on this machine and announces the
 * matches as a notification. A question first goes through find, which leaves the session
 * unchanged, and the resulting answer then goes through give, which stores the matches and decides
 * whether to post. With whenChanged, the comparison with the last report has to come before the
 * last-reported lists are moved forward, or no difference would be left to see. The class at the
 * end binds both steps to one shared session.
 */
#include "controller/LocalProcessAnswer.h"

#include <utility>

#include "controller/TunnelServerNIOSession.h"
#include "core/JsonRead.h"
#include "core/SystemStats.h"
#include "core/VemLogManager.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"

namespace zelqa {

using nlohmann::json;

std::optional<LocalProcessAnswer> LocalProcessAnswer::find(
    const TunnelServerNIOSession& session, const json& question,
    const std::function<std::set<std::string>()>& running) {
    const json& type = jsonMember(question, "processType");
    const std::optional<NoteName> name =
        type.is_string() ? note::queryLocalProcessOK(type.get<std::string>()) : std::nullopt;
    if (!name) {
        ZLOG(DEBUG, "processType is null");
        return std::nullopt;
    }
    LocalProcessAnswer answer{*name, false, {}};
    const auto listed = session.postureState().process();
    answer.listed = listed.has_value();
    if (!listed) {
        ZLOG(DEBUG, "process is null");
    } else if (!listed->empty()) {
        // An empty function counts as no running processes, so nothing is found; the substitute
        // for it is chosen in SessionLocalFacts, not here.
        answer.found =
            CpuUsage::listedProcessesRunning(*listed, running ? running() : std::set<std::string>{});
    }
    // Process names need not be valid UTF-8. The replace handler substitutes bad bytes, where the
    // default would throw.
    ZLOG(DEBUG, "processLocal:" + json(answer.found).dump(-1, ' ', false, json::error_handler_t::replace));
    return answer;
}

void LocalProcessAnswer::give(TunnelServerNIOSession& session, When when) const {
    // Stored before the change check below, which has to see the new matches.
    session.postureState().setProcessLocal(found);
    if (when == When::always || !listed) {
        NotificationCenter::defaultCenter().post(name);
        return;
    }
    const bool changed = session.checkLocalChanged();
    // What is reported from now on is compared with this check, answered or not.
    session.postureState().setLastProcessLocal(found);
    session.postureState().setLastFileshare(session.postureState().fileshare());
    session.postureState().setLastInstallLocal(session.postureState().installLocal());
    session.postureState().setLastPortLocal(session.postureState().portLocal());
    if (changed) NotificationCenter::defaultCenter().post(name);
}

namespace {

class SessionLocalFacts final : public LocalFacts {
public:
    SessionLocalFacts(std::shared_ptr<TunnelServerNIOSession> session,
                      std::function<std::set<std::string>()> running)
        : session_(std::move(session)),
          running_(running ? std::move(running) : &CpuUsage::runningProcessNames) {}
    std::optional<LocalProcessAnswer> findProcesses(const json& question) const override {
        return LocalProcessAnswer::find(*session_, question, running_);
    }
    void give(const LocalProcessAnswer& answer, LocalProcessAnswer::When when) override {
        answer.give(*session_, when);
    }

private:
    // Shared ownership: the session lives at least as long as this object.
    std::shared_ptr<TunnelServerNIOSession> session_;
    std::function<std::set<std::string>()> running_;
};

}  // namespace

std::shared_ptr<LocalFacts> localFactsOf(std::shared_ptr<TunnelServerNIOSession> session,
                                         std::function<std::set<std::string>()> running) {
    return std::make_shared<SessionLocalFacts>(std::move(session), std::move(running));
}

}  // namespace zelqa
