// Whether a web sign-in page's certificate chain, which the system's CAs did not vouch for, is
// signed by one of the organisation's own CAs (the deployment's "webLoginCaFile") for `host`.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <filesystem>

namespace zelqa {

// `chain` holds DER certificates, the page's own first. False when the file cannot be read, the
// chain does not lead to one of its CAs, a certificate is out of date, or the page's certificate
// does not name `host` (a DNS name or an IP address).
bool signedByOrganisationCa(const QList<QByteArray>& chain, const std::filesystem::path& caFile,
                            const QString& host);

}  // namespace zelqa
