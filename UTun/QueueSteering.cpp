#include "UTun/QueueSteering.h"

#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelqa::utun {

namespace {

constexpr std::uint32_t kPorts = 65536;

}  // namespace

std::vector<bpf_insn> queueSteeringProgram(std::uint16_t redirectPort, int table) {
    // r6: the packet (the packet loads read it there); r7: the IPv4 header's length; r8, r9: the
    // source and destination ports, then r8 the client's.
    bpf::Assembler a;
    a.movReg(6, 1);
    a.loadAbs(BPF_B, 0);  // version and IPv4 header length
    a.alu(BPF_RSH, 0, 4);
    a.jumpIf(BPF_JEQ, 0, 6, "v6");
    a.jumpIf(BPF_JNE, 0, 4, "first queue");
    // IPv4: TCP or UDP, whose ports follow the header.
    a.loadAbs(BPF_B, 9);
    a.jumpIf(BPF_JEQ, 0, IPPROTO_TCP, "v4 ports");
    a.jumpIf(BPF_JNE, 0, IPPROTO_UDP, "first queue");
    a.label("v4 ports");
    a.loadAbs(BPF_B, 0);
    a.alu(BPF_AND, 0, 0x0f);
    a.alu(BPF_LSH, 0, 2);
    a.movReg(7, 0);
    a.loadInd(BPF_H, 7, 0);
    a.movReg(8, 0);
    a.loadInd(BPF_H, 7, 2);
    a.movReg(9, 0);
    a.jump("client port");
    // IPv6: TCP or UDP right after the fixed header.
    a.label("v6");
    a.loadAbs(BPF_B, 6);
    a.jumpIf(BPF_JEQ, 0, IPPROTO_TCP, "v6 ports");
    a.jumpIf(BPF_JNE, 0, IPPROTO_UDP, "first queue");
    a.label("v6 ports");
    a.loadAbs(BPF_H, 40);
    a.movReg(8, 0);
    a.loadAbs(BPF_H, 42);
    a.movReg(9, 0);
    // The client's port: the destination when the listener sends.
    a.label("client port");
    a.jumpIf(BPF_JNE, 8, redirectPort, "look up");
    a.movReg(8, 9);
    a.label("look up");
    a.store(BPF_W, 10, -4, 8);  // the key on the stack
    a.loadTable(1, table);
    a.movReg(2, 10);
    a.alu(BPF_ADD, 2, -4);
    a.call(BPF_FUNC_map_lookup_elem);
    a.jumpIf(BPF_JEQ, 0, 0, "by port");
    a.load(BPF_W, 0, 0, 0);
    a.jumpIf(BPF_JEQ, 0, 0, "by port");  // 0: no queue given; else the queue plus one
    a.alu(BPF_SUB, 0, 1);
    a.exit();
    a.label("by port");
    a.movReg(0, 8);
    a.alu(BPF_RSH, 0, 1);
    a.exit();
    a.label("first queue");
    a.movImm(0, 0);
    a.exit();
    return a.finish();
}

bool QueueSteering::load(std::uint16_t redirectPort, std::string& error) {
    return loaded_.load(
        {BPF_MAP_TYPE_ARRAY, sizeof(std::uint32_t), sizeof(std::uint32_t), kPorts},
        BPF_PROG_TYPE_SOCKET_FILTER, [&](int table) { return queueSteeringProgram(redirectPort, table); },
        error);
}

bool QueueSteering::attach(int tunFd, std::string& error) {
    int program = loaded_.program();
    if (program < 0) {
        error = "no program";
        return false;
    }
    // The interface keeps its own reference to the program (and the program to its table).
    if (::ioctl(tunFd, TUNSETSTEERINGEBPF, &program) == 0) return true;
    error = std::strerror(errno);
    return false;
}

void QueueSteering::settle(std::uint16_t clientPort, unsigned queue) {
    if (loaded_.table() < 0) return;
    const std::uint32_t key = clientPort;
    const std::uint32_t value = queue + 1;
    bpf::setEntry(loaded_.table(), &key, &value);
}

}  // namespace zelqa::utun
