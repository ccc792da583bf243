// The certificate and key files of the user's Library folder: the defaults copied from the
// application bundle, and the replacement of an expired controller-issued client certificate.
// Every file is written by temporary file and rename, mode 0600, in a 0700 folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zelqa {

// Copies the bundle's gateway CA, client pair (also as client2.*) and controller CA into the
// first folder of `filePath`, each only where that file is missing or empty: a controller-issued
// client2.crt and client2.key are never overwritten here. 0, or -1 when a bundle file is missing
// or a file cannot be read or written (files written before stay).
int copyLocalCrtToLibraryPath(const std::vector<std::filesystem::path>& filePath);

// Checks the client certificate at `clientPath`: 0 when it is valid (or was replaced), -1 when
// the copy failed or an expired certificate has to stay, -2 when an expired one should be
// replaced but the bundle lacks the client pair. An unreadable certificate runs the copy above;
// an expired one whose common name has three or more "/"-separated pieces is replaced by the
// bundle's client pair.
int verifyClientCrtValidity(const std::vector<std::filesystem::path>& filePath,
                            const std::filesystem::path& clientPath);

// Stores the controller-issued client pair as client2.crt and client2.key in the first folder of
// `filePath`. Both are written in full before either replaces the stored pair, so a failure leaves
// the previous pair as it was. False (after an error log line) when the pair could not be stored.
bool storeIssuedClientPair(const std::vector<std::filesystem::path>& filePath, const std::string& crt,
                           const std::string& key);

}  // namespace zelqa
