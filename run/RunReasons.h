// Plain words for what the client reports in its own terms: the controller's and gateways' texts
// (mostly Chinese, shown as they are) and the tunnel helper's exit status, so that the headless
// runner can say in one line what failed and why.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelqa::run {

// What a text of the system's (a system hint, an error notice, a gateway row's result) means,
// in a few plain words; none for a text this table does not know (the text then speaks alone).
std::optional<std::string> plainReason(const std::string& systemText);

// The system's text followed by its plain reason in brackets, or `fallback` in brackets when
// the text is not known; the text alone when neither exists.
std::string explained(const std::string& systemText, const std::string& fallback = {});

// A system hint ({"msg", and for a wait that ran out "wait" and "request"}) explained as
// explained() does its text, except that a wait that ran out is named: the knock's reply, the
// controller's TLS handshake, or the answer to the named request.
std::string explainedHint(const nlohmann::json& hint, const std::string& fallback = {});

// Why the tunnel helper ended by itself with `exitStatus` (its exit code).
std::string helperExitReason(int exitStatus);

// The tunnel helper ended by `signal`, which the runner did not send: named ("SIGKILL").
std::string helperSignalReason(int signal);

}  // namespace zelqa::run
