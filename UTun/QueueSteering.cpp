#include "UTun/QueueSteering.h"

#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelqa::utun {

namespace {

bpf_insn op(std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off, std::int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0x0f;
    i.src_reg = src & 0x0f;
    i.off = off;
    i.imm = imm;
    return i;
}

bpf_insn movReg(std::uint8_t dst, std::uint8_t src) {
    return op(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0);
}
bpf_insn alu(std::uint8_t operation, std::uint8_t dst, std::int32_t imm) {
    return op(BPF_ALU64 | operation | BPF_K, dst, 0, 0, imm);
}
// Packet loads into r0, in host order; a load past the packet's end ends the program with 0.
bpf_insn loadAbs(std::uint8_t size, std::int32_t offset) {
    return op(BPF_LD | BPF_ABS | size, 0, 0, 0, offset);
}
bpf_insn loadInd(std::uint8_t size, std::uint8_t base, std::int32_t offset) {
    return op(BPF_LD | BPF_IND | size, 0, base, 0, offset);
}
// Jumps skip `skip` instructions after their own.
bpf_insn jumpIf(std::uint8_t test, std::uint8_t reg, std::int32_t imm, std::int16_t skip) {
    return op(BPF_JMP | test | BPF_K, reg, 0, skip, imm);
}
bpf_insn jump(std::int16_t skip) {
    return op(BPF_JMP | BPF_JA, 0, 0, skip, 0);
}
bpf_insn exitProgram() {
    return op(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
}

constexpr std::int32_t kTcp = 6, kUdp = 17;

long bpfCall(int command, bpf_attr& attr) {
    return ::syscall(SYS_bpf, command, &attr, sizeof attr);
}

}  // namespace

unsigned steeredQueue(std::uint16_t clientPort, unsigned queues) {
    return queues == 0 ? 0 : (clientPort >> 1) % queues;
}

std::vector<bpf_insn> queueSteeringProgram(std::uint16_t redirectPort) {
    // r6: the packet (the packet loads read it there); r7: the IPv4 header's length; r8, r9: the
    // source and destination ports. The jump distances count the instructions in between.
    return {
        movReg(6, 1),
        loadAbs(BPF_B, 0),  // version and IPv4 header length
        alu(BPF_RSH, 0, 4),
        jumpIf(BPF_JEQ, 0, 6, 13),  // IPv6
        jumpIf(BPF_JNE, 0, 4, 24),  // neither: queue 0
        // IPv4: TCP or UDP, whose ports follow the header.
        loadAbs(BPF_B, 9),
        jumpIf(BPF_JEQ, 0, kTcp, 1),
        jumpIf(BPF_JNE, 0, kUdp, 21),
        loadAbs(BPF_B, 0),
        alu(BPF_AND, 0, 0x0f),
        alu(BPF_LSH, 0, 2),
        movReg(7, 0),
        loadInd(BPF_H, 7, 0),
        movReg(8, 0),
        loadInd(BPF_H, 7, 2),
        movReg(9, 0),
        jump(7),
        // IPv6: TCP or UDP right after the fixed header.
        loadAbs(BPF_B, 6),
        jumpIf(BPF_JEQ, 0, kTcp, 1),
        jumpIf(BPF_JNE, 0, kUdp, 9),
        loadAbs(BPF_H, 40),
        movReg(8, 0),
        loadAbs(BPF_H, 42),
        movReg(9, 0),
        // The client's port: the destination when the listener sends.
        jumpIf(BPF_JNE, 8, redirectPort, 1),
        movReg(8, 9),
        movReg(0, 8),
        alu(BPF_RSH, 0, 1),
        exitProgram(),
        op(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0),
        exitProgram(),
    };
}

int loadQueueSteering(std::uint16_t redirectPort, std::string& error) {
    const auto program = queueSteeringProgram(redirectPort);
    // The system asks every program for its licence; this one calls none of its helpers.
    static const char kLicense[] = "GPL";
    bpf_attr attr{};
    attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    attr.insns = reinterpret_cast<std::uintptr_t>(program.data());
    attr.insn_cnt = static_cast<std::uint32_t>(program.size());
    attr.license = reinterpret_cast<std::uintptr_t>(kLicense);
    const long fd = bpfCall(BPF_PROG_LOAD, attr);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    return static_cast<int>(fd);
}

bool steerQueues(int tunFd, std::uint16_t redirectPort, std::string& error) {
    const int program = loadQueueSteering(redirectPort, error);
    if (program < 0) return false;
    // The interface keeps its own reference to the program.
    const bool attached = ::ioctl(tunFd, TUNSETSTEERINGEBPF, &program) == 0;
    if (!attached) error = std::strerror(errno);
    ::close(program);
    return attached;
}

}  // namespace zelqa::utun
