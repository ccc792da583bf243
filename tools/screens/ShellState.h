// What a shell of the screens keeps apart from every other run: its own defaults file, shared
// state and controller session, and the shell's window once made.
#pragma once

#include <QTemporaryDir>

#include <filesystem>
#include <memory>

#include "app/AppDelegate.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "platform/UserDefaults.h"

namespace zelqa::screens {

struct ShellState {
    QTemporaryDir home;
    UserDefaults defaults{std::filesystem::path(home.path().toStdString()) / "defaults.json"};
    SystemInfoTransfer sysInfo;
    std::shared_ptr<TunnelServerNIOSession> session = TunnelServerNIOSession::create(sysInfo);
    std::unique_ptr<AppDelegate> shell;  // goes first: its windows use what is above
};

}  // namespace zelqa::screens
