/*
 * Compares real and effective ids to detect a set-id start, and puts CAP_NET_ADMIN into the
 * inheritable and ambient sets so that it survives execve into child programs.
 */
#include "UTun/Privileges.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/VemLogManager.h"

namespace zelqa::utun {

bool startedSetId() {
    return ::getuid() != ::geteuid() || ::getgid() != ::getegid();
}

void passNetAdminToChildren() {
    if (::getuid() == 0) return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    constexpr unsigned kBit = 1u << (CAP_NET_ADMIN % 32);
    auto& word = data[CAP_NET_ADMIN / 32];
    if ((word.permitted & kBit) == 0) return;
    // The kernel raises an ambient capability only if it is both permitted and inheritable, so
    // capset must come before the prctl.
    word.inheritable |= kBit;
    if (::syscall(SYS_capset, &header, data) != 0 ||
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0)
        ZLOG(WARN, std::string("CAP_NET_ADMIN not passed to ip: ") + std::strerror(errno));
}

}  // namespace zelqa::utun
