// The gateway TLS material (root CA, client certificate and key) of the Library or of the bundle,
// loaded once and shared by every channel while its files stay unchanged on disk.
#pragma once

#include <memory>

#include "dataplane/GatewayChannel.h"

namespace zelqa {

// The material a channel made now would use: the Library's (after activation) or the bundle's.
// Null, with the failed step logged, when it is missing or unusable. The files are looked at
// again at most once a second, so a new flow normally touches no file.
std::shared_ptr<GatewayTlsContext> gatewayTlsMaterial(bool libraryCertificates);

}  // namespace zelqa
