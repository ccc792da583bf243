// What a failure says to the person in front of the client. The system's own texts (the
// controller's comments, the session's error notices, the operating system's error descriptions,
// often in English) are turned here, and only here, into a plain Chinese reason that says what
// happened and what to do; the system's text itself stays for the log and the details line.
// The headless runner takes its English explanations from the same table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zelqa {

struct FailureText {
    std::string reason;   // plain Chinese, for the window
    std::string details;  // the system's own text; empty when the reason is that text itself
    bool operator==(const FailureText&) const = default;
};

// The plain reason for `systemText`. A text the table does not know stands as its own reason when
// it is Chinese (the controller's comments are written for users); a text in another language
// gets a general reason with the text as its details. Empty text: a general reason, no details.
FailureText plainFailure(const std::string& systemText);

// Where a registration that did not go through stopped: the controller answered it with a
// refusal (on the knock or on the "register" request), or the client never got that far (no
// answer, no connection, a TLS link that failed, an answer that cannot be read).
enum class RegistrationStop { refused, failed };

// What a registration that did not go through says, decided by where it stopped and never by
// its words: a refusal is said as the refusal of the registration, with the controller's own
// words (a name already taken, or "用户名或密码错误" from an organisation that takes no
// registrations, in whatever language) on the details line, so that it never reads as a failed
// sign-in; a failure on the way reads as plainFailure() says it for any attempt.
FailureText registrationFailure(const std::string& systemText, RegistrationStop where);

// The English explanation of a text the table knows, for the headless runner's terminal lines;
// none for any other text.
std::optional<std::string> failureInEnglish(const std::string& systemText);

// A wait of a sign-in, a registration or a reconnection that ran out with nothing heard: the
// reply to the controller's knock, the controller link's TLS handshake, or the controller's
// answer to a request on the link. The windows say each as "连接超时"; the hint names which it
// was ("wait"), so that the headless runner can say where to look.
enum class SilentWait {
    knock,         // no reply to the knock
    tlsHandshake,  // the TCP connection was taken, the TLS handshake never completed
    answer,        // a request on the link was taken and never answered
};
// The name a hint carries for `wait` ("knock", "tls", "answer"), and the wait of a name.
std::string_view silentWaitName(SilentWait wait);
std::optional<SilentWait> silentWaitNamed(std::string_view name);
// The runner's explanation of `wait`; `request` names the request left unanswered.
std::string silentWaitInEnglish(SilentWait wait, std::string_view request = {});
// The details line of `wait` in a window: "连接超时" with the wait beside it in the client's own
// words ("连接超时（未收到敲门回复）"); `request` names the request left unanswered.
std::string silentWaitDetails(SilentWait wait, std::string_view request = {});

// What a window says for a hint of the session ({"msg", and for a wait that ran out "wait" and
// "request"}): plainFailure() of its "msg", with the wait that ran out named on the details line.
FailureText hintFailure(const nlohmann::json& hint);

}  // namespace zelqa
