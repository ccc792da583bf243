// The code an identity provider hands back on its redirect, cut out of a navigation of the web
// sign-in window.
//
// Only a navigation of the main frame to the redirect address counts (same scheme, host, port and
// path; the query is free), and only the query item named exactly after the marker, once, not
// empty, percent-decoded. Anything else (the marker in the path, inside another item's name, in a
// sub-frame, on another host, given twice) captures nothing, so a page cannot plant a code by
// naming it in some other address.
#pragma once

#include <QUrl>

#include <optional>
#include <string>

namespace zelqa {

// The address the provider sends the user back to: the login address's "redirect_uri" item (OAuth2
// and the messaging platforms) or its "service" item (CAS), decoded. A login address that names none
// is redirected back to itself: its scheme, host and port, any path.
QUrl redirectAddressOf(const QUrl& loginUrl);

// The code of `navigation` under the rule above; `marker` is the item's name ("code", "authCode",
// "ticket").
std::optional<std::string> captureWebCode(const QUrl& navigation, bool mainFrame, const QUrl& redirect,
                                          const std::string& marker);

// `url` with the values of its query items blanked (names kept), for the log: the code and the
// provider's state never reach it.
std::string redactedUrl(const QUrl& url);

}  // namespace zelqa
