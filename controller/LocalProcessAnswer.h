// The one answer to the controller's question about the processes running on this machine
// ("queryLocalProcess" while signing in, "terminalQueryLocalProcess" once signed in; the session
// asks it with the question's "processType"). Whoever hears the question finds the answer off the
// main queue's thread (it reads the process table) and gives it where the session expects it:
//
//     if (auto answer = LocalProcessAnswer::find(session, question, running))
//         answer->give(session, LocalProcessAnswer::When::always);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/NotificationNames.h"

namespace zelqa {

class TunnelServerNIOSession;

struct LocalProcessAnswer {
    // When the answer is posted: while signing in every question is answered; once signed in only
    // a report that differs from the last one is (the session reports then what changed).
    enum class When { always, whenChanged };

    NoteName name;                   // "queryLocalProcessOK" + the question's type
    bool listed = false;             // the session has a `process` list
    std::vector<std::string> found;  // the names of that list that run here

    // The answer to `question`: the names of the session's `process` list that `running` reports
    // (asked only when the list has names). None for a question without a known process type.
    // Any thread but the main queue's.
    static std::optional<LocalProcessAnswer> find(const TunnelServerNIOSession& session,
                                                  const nlohmann::json& question,
                                                  const std::function<std::set<std::string>()>& running);

    // Stores `found` as the session's `processLocal` and posts `name`. With `whenChanged` and a
    // `process` list, the session's "last" lists take the current ones and `name` is posted only
    // when a local list differs from what was last reported; without a list it is always posted.
    void give(TunnelServerNIOSession& session, When when) const;
};

// The facts about this machine the controller asks for, one role of the controller session: the
// processes running here, found and given as above. Logic classes hold this, not the session.
class LocalFacts {
public:
    virtual ~LocalFacts() = default;
    // LocalProcessAnswer::find on the session; any thread but the main queue's.
    virtual std::optional<LocalProcessAnswer> findProcesses(const nlohmann::json& question) const = 0;
    // LocalProcessAnswer::give to the session.
    virtual void give(const LocalProcessAnswer& answer, LocalProcessAnswer::When when) = 0;
};

// The local facts of `session`; `running` names the running processes (empty: the machine's own,
// from /proc).
std::shared_ptr<LocalFacts> localFactsOf(std::shared_ptr<TunnelServerNIOSession> session,
                                         std::function<std::set<std::string>()> running = {});

}  // namespace zelqa
