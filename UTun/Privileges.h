// How the helper may run. It is installed without set-user-ID, owned by root and the group zelqa,
// mode 0750, with the file capabilities it needs (CAP_NET_ADMIN for the interface, addresses and
// routes, CAP_BPF for its packet programs, CAP_DAC_OVERRIDE for its state folder and the resolver
// file), so only root and members of that group can run it. Set-user-ID is refused: every local
// user could then route the machine's traffic into a tunnel and set its name servers.
#pragma once

namespace zelqa::utun {

// True when the program runs with another effective user or group than the one that started it.
bool startedSetId();

// The programs the helper runs (`ip`) get its CAP_NET_ADMIN too: file capabilities alone do not
// pass to them. Nothing happens where the helper does not hold it (or runs as root, whose programs
// get it anyway).
void passNetAdminToChildren();

}  // namespace zelqa::utun
