// The helper program: owns the tunnel interface for the application that started it. It reads
// its setting from NetworkSettingsPresent and reports only through the log, its exit status and
// one "ready" line on its standard output once the network is configured. Started with the one
// argument "--recover" it only undoes what a helper that was killed left behind.
#include <signal.h>
#include <sys/signalfd.h>

#include <cstdlib>
#include <string_view>

#include "UTun/Privileges.h"
#include "UTun/UPacketTunnelProvider.h"
#include "core/VemLogManager.h"

int main(int argc, char** argv) {
    ZLOG(INFO, "Hello, World!");
    if (zelqa::utun::startedSetId()) {
        ZLOG(ERROR,
             "UTun refuses to run set-user-ID or set-group-ID; it is installed with file capabilities");
        return zelqa::utun::kExitSetuid;
    }
    zelqa::utun::passNetAdminToChildren();
    // The stop signals are taken synchronously through a descriptor, so a stop runs the undo on the
    // main thread between two packets or two configuration steps, never inside a handler.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    zelqa::utun::UPacketTunnelProvider provider(zelqa::utun::HelperSettings::fromEnvironment(), fd);
    if (argc == 2 && std::string_view(argv[1]) == "--recover") return provider.recover();
    return provider.run(std::getenv("NetworkSettingsPresent"));
}
