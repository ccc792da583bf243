// The devices page's environment over one controller session: where the session becomes the
// page's requests ("devicelist", "devicebind", "offline").
#pragma once

#include <memory>

#include "pages/DevicePageModel.h"

namespace zelqa {

class TunnelServerNIOSession;

// `sysInfo`'s device and `session`'s requests; the requests hold the session weakly.
DeviceEnvironment deviceEnvironmentOn(SystemInfoTransfer& sysInfo,
                                      std::shared_ptr<TunnelServerNIOSession> session);

}  // namespace zelqa
