/*
 * Works out where an identity provider will send the user back, then tests navigations against
 * that address and cuts the marker's value from the query of one that matches. The address from
 * redirectAddressOf serves as the `redirect` of captureWebCode. No state is kept between calls.
 */
#include "signin/widgets/WebCodeCapture.h"

#include <QUrlQuery>

namespace zelqa {

namespace {

// A missing port counts as the scheme's default, so https without a port equals https with port
// 443. Falling back to 80 for the rest fits because captureWebCode lets only http and https get
// this far.
bool sameEndpoint(const QUrl& a, const QUrl& b) {
    const int defaultPort = a.scheme() == QLatin1String("https") ? 443 : 80;
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(defaultPort) == b.port(defaultPort);
}

QString pathOf(const QUrl& url) {
    const QString path = url.path(QUrl::FullyDecoded);
    return path.isEmpty() ? QStringLiteral("/") : path;
}

}  // namespace

QUrl redirectAddressOf(const QUrl& loginUrl) {
    const QUrlQuery query(loginUrl);
    for (const char* name : {"redirect_uri", "service"}) {
        const QString key = QString::fromLatin1(name);
        if (!query.hasQueryItem(key)) continue;
        QUrl named(query.queryItemValue(key, QUrl::FullyDecoded), QUrl::StrictMode);
        if (named.isValid() && !named.isRelative() && !named.host().isEmpty()) return named;
    }
    // Leaving the path unset is what makes captureWebCode accept any path on this host; copying
    // the login path here would narrow the match.
    QUrl self;
    self.setScheme(loginUrl.scheme());
    self.setHost(loginUrl.host());
    self.setPort(loginUrl.port());
    return self;
}

std::optional<std::string> captureWebCode(const QUrl& navigation, bool mainFrame, const QUrl& redirect,
                                          const std::string& marker) {
    if (!mainFrame || !navigation.isValid() || !redirect.isValid() || redirect.host().isEmpty())
        return std::nullopt;
    const QString scheme = navigation.scheme();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return std::nullopt;
    if (!sameEndpoint(navigation, redirect)) return std::nullopt;
    // A redirect address without a path of its own (the login address's origin) takes any path.
    if (!redirect.path().isEmpty() && pathOf(navigation) != pathOf(redirect)) return std::nullopt;
    const QUrlQuery query(navigation);
    const QString name = QString::fromStdString(marker);
    const QStringList values = query.allQueryItemValues(name, QUrl::FullyDecoded);
    if (values.size() != 1 || values.front().isEmpty()) return std::nullopt;
    return values.front().toStdString();
}

std::string redactedUrl(const QUrl& url) {
    // User info and fragment can carry secrets too, so they are dropped whole; a query
    // `code=abc&state=` then comes out as `code=…&state=`.
    QUrl shown = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    if (shown.hasQuery()) {
        QUrlQuery query(shown);
        QList<QPair<QString, QString>> items = query.queryItems();
        for (auto& item : items)
            if (!item.second.isEmpty()) item.second = QStringLiteral("…");
        query.setQueryItems(items);
        shown.setQuery(query);
    }
    return shown.toString().toStdString();
}

}  // namespace zelqa
