// The shell's window signed in, with the main window's page, for the screens: its own defaults
// file, shared state (the menus and the account given) and controller session, nothing that leaves
// the run (no session calls) and one machine's MAC address.
#pragma once

#include <QTemporaryDir>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/SystemInfoTransfer.h"
#include "home/ResourceSource.h"
#include "home/widgets/RootPage.h"
#include "home/widgets/SDPHomeViewController.h"
#include "platform/UserDefaults.h"
#include "tools/screens/Sheet.h"
#include "tools/screens/ShellState.h"

namespace zelqa::screens {

struct MainShell : ShellState {
    MainShell(std::vector<Menu> menus, std::string user) {
        sysInfo.menus.set(std::move(menus));
        sysInfo.loginUserName.set(std::move(user));
    }

    using MakePage = std::function<QWidget*(const Menu&, QWidget*)>;

    // The pages for showMain(): the home page over this shell's session for the home entry, and
    // `others` for the rest. The window opens on the home page, so a picture of what comes over the
    // window shows it underneath.
    MakePage withHome(MakePage others = {}) {
        return [this, others = std::move(others)](const Menu& entry, QWidget* parent) -> QWidget* {
            if (entry.menuId == Menu::kHome)
                return new SDPHomeViewController(sessionResources(session), sysInfo, parent);
            return others ? others(entry, parent) : nullptr;
        };
    }

    // Launches the window on the main page, once it has settled: `makePage` gives a menu entry's
    // page (none: the page's own), `adjust` fills in what else a picture needs of the page's
    // environment. Null, said on stderr, when the main page is not there.
    RootPage* showMain(MakePage makePage = {}, std::function<void(RootPageEnvironment&)> adjust = {},
                       int settleMs = 300) {
        AppOptions o;
        o.quit = [] {};
        o.makeMain = [this, makePage = std::move(makePage), adjust = std::move(adjust)](ContentHost& host) {
            RootPageEnvironment e;
            e.defaults = &defaults;
            e.connection.sysInfo = &sysInfo;
            e.session = session;
            e.connection.sessionCall = [](SessionCall) {};  // nothing leaves this run
            e.connection.macAddress = [] { return std::string("52:54:00:12:34:56"); };
            e.makePage = makePage;
            if (adjust) adjust(e);
            return static_cast<QWidget*>(new RootPage(host, std::move(e)));
        };
        shell = std::make_unique<AppDelegate>(std::move(o));
        shell->applicationDidFinishLaunching();
        shell->showMain();
        Sheet::settle(settleMs);
        auto* page = qobject_cast<RootPage*>(shell->window()->centralWidget());
        if (!page) std::cerr << "zelqa-screens: the main window did not appear\n";
        return page;
    }
};

}  // namespace zelqa::screens
