// Which of the interface's queues the system hands each packet to. Left to itself, it picks a
// queue by a hash of each packet's own addresses and ports, so a redirected connection's handshake
// crosses threads: the client's SYN lands on one queue, the listener's SYN-ACK (the rewritten
// connection, on other ports) on another, the client's ACK on the first again. A small program
// attached to the interface instead keys every TCP or UDP packet, both ways, by its client port:
// a port with a queue in the program's table goes to that queue, any other to the queue of its
// port (halved), so one thread carries a new connection's handshake from its SYN on; once the
// handshake is done the helper puts the connection's own queue in the table, the queues being
// dealt to new connections in turn, so that busy connections spread over every queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <linux/bpf.h>

#include "UTun/Bpf.h"

namespace zelqa::utun {

// The program for the table `table` (a descriptor), the listener's port being `redirectPort`
// (the client's port is then the destination).
std::vector<bpf_insn> queueSteeringProgram(std::uint16_t redirectPort, int table);

class QueueSteering {
public:
    // Makes the table and loads the program; false with `error` set when the system refuses.
    bool load(std::uint16_t redirectPort, std::string& error);
    // Attaches the program to the interface of the queue descriptor `tunFd`.
    bool attach(int tunFd, std::string& error);
    // From now on the packets of client port `clientPort` go to queue `queue` (modulo the
    // interface's queues). Does nothing before load().
    void settle(std::uint16_t clientPort, unsigned queue);

    int program() const { return loaded_.program(); }

private:
    bpf::TableProgram loaded_;
};

}  // namespace zelqa::utun
