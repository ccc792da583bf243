// The helper program: owns the tunnel interface for the application that started it. It reads
// its setting from NetworkSettingsPresent and reports only through the log and its exit status.
#include <signal.h>
#include <sys/signalfd.h>

#include <cstdlib>

#include "UTun/UPacketTunnelProvider.h"
#include "core/VemLogManager.h"

int main() {
    ZLOG(INFO, "Hello, World!");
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
    return provider.run(std::getenv("NetworkSettingsPresent"));
}
