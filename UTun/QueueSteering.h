// Which of the interface's queues the system hands each packet to. Left to itself, it picks a
// queue by a hash of each packet's own addresses and ports, so the redirected connection's
// handshake crosses threads: the client's SYN lands on one queue, the listener's SYN-ACK (the
// rewritten connection, on other ports) on another, the client's ACK on the first again. A small
// program attached to the interface instead puts every packet of a TCP or UDP connection on the
// queue of its client port, both ways, so one thread serves a connection from its first packet
// on, and connections opened one after another (whose ports the system hands out two apart) are
// dealt over the queues in turn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <linux/bpf.h>

namespace zelqa::utun {

// The queue of a connection whose client port is `clientPort`, on an interface of `queues`
// queues: the same choice as the steering program's.
unsigned steeredQueue(std::uint16_t clientPort, unsigned queues);

// The steering program: the client port of an IPv4 or IPv6 TCP or UDP packet (the destination
// port when the source is `redirectPort`, the listener's) halved, which the system takes modulo
// the number of queues; 0 for anything else.
std::vector<bpf_insn> queueSteeringProgram(std::uint16_t redirectPort);

// The program loaded: its descriptor, or -1 with `error` set.
int loadQueueSteering(std::uint16_t redirectPort, std::string& error);

// Attaches the program to the interface of the queue descriptor `tunFd`; false with `error` set
// when the system refuses (the interface then keeps the system's own choice).
bool steerQueues(int tunFd, std::uint16_t redirectPort, std::string& error);

}  // namespace zelqa::utun
