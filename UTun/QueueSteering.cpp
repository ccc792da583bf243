#include "UTun/QueueSteering.h"

#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>

namespace zelqa::utun {

namespace {

constexpr std::uint32_t kPorts = 65536;

bpf_insn op(std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off, std::int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0x0f;
    i.src_reg = src & 0x0f;
    i.off = off;
    i.imm = imm;
    return i;
}

// Instructions with named jump targets, resolved at the end.
class Assembler {
public:
    void add(bpf_insn i) { code_.push_back(i); }
    void movReg(std::uint8_t dst, std::uint8_t src) { add(op(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0)); }
    void alu(std::uint8_t operation, std::uint8_t dst, std::int32_t imm) {
        add(op(BPF_ALU64 | operation | BPF_K, dst, 0, 0, imm));
    }
    // Packet loads into r0, in host order; a load past the packet's end ends the program with 0.
    void loadAbs(std::uint8_t size, std::int32_t offset) {
        add(op(BPF_LD | BPF_ABS | size, 0, 0, 0, offset));
    }
    void loadInd(std::uint8_t size, std::uint8_t base, std::int32_t offset) {
        add(op(BPF_LD | BPF_IND | size, 0, base, 0, offset));
    }
    void jumpIf(std::uint8_t test, std::uint8_t reg, std::int32_t imm, std::string_view to) {
        fixups_.emplace_back(code_.size(), to);
        add(op(BPF_JMP | test | BPF_K, reg, 0, 0, imm));
    }
    void jump(std::string_view to) {
        fixups_.emplace_back(code_.size(), to);
        add(op(BPF_JMP | BPF_JA, 0, 0, 0, 0));
    }
    void exit() { add(op(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)); }
    void label(std::string_view name) { labels_[name] = code_.size(); }
    std::vector<bpf_insn> finish() {
        for (const auto& [at, to] : fixups_)
            code_[at].off =
                static_cast<std::int16_t>(static_cast<long>(labels_.at(to)) - static_cast<long>(at) - 1);
        return std::move(code_);
    }

private:
    std::vector<bpf_insn> code_;
    std::map<std::string_view, std::size_t> labels_;
    std::vector<std::pair<std::size_t, std::string_view>> fixups_;
};

long bpfCall(int command, bpf_attr& attr) {
    return ::syscall(SYS_bpf, command, &attr, sizeof attr);
}

}  // namespace

std::vector<bpf_insn> queueSteeringProgram(std::uint16_t redirectPort, int table) {
    // r6: the packet (the packet loads read it there); r7: the IPv4 header's length; r8, r9: the
    // source and destination ports, then r8 the client's.
    Assembler a;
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
    a.add(op(BPF_STX | BPF_MEM | BPF_W, 10, 8, -4, 0));  // the key on the stack
    a.add(op(BPF_LD | BPF_DW | BPF_IMM, 1, BPF_PSEUDO_MAP_FD, 0, table));
    a.add(op(0, 0, 0, 0, 0));  // the table's upper half
    a.movReg(2, 10);
    a.alu(BPF_ADD, 2, -4);
    a.add(op(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem));
    a.jumpIf(BPF_JEQ, 0, 0, "by port");
    a.add(op(BPF_LDX | BPF_MEM | BPF_W, 0, 0, 0, 0));
    a.jumpIf(BPF_JEQ, 0, 0, "by port");  // 0: no queue given; else the queue plus one
    a.alu(BPF_SUB, 0, 1);
    a.exit();
    a.label("by port");
    a.movReg(0, 8);
    a.alu(BPF_RSH, 0, 1);
    a.exit();
    a.label("first queue");
    a.add(op(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0));
    a.exit();
    return a.finish();
}

QueueSteering::~QueueSteering() {
    if (program_ >= 0) ::close(program_);
    if (table_ >= 0) ::close(table_);
}

bool QueueSteering::load(std::uint16_t redirectPort, std::string& error) {
    bpf_attr table{};
    table.map_type = BPF_MAP_TYPE_ARRAY;
    table.key_size = sizeof(std::uint32_t);
    table.value_size = sizeof(std::uint32_t);
    table.max_entries = kPorts;
    const long tableFd = bpfCall(BPF_MAP_CREATE, table);
    if (tableFd < 0) {
        error = std::string("table: ") + std::strerror(errno);
        return false;
    }
    table_ = static_cast<int>(tableFd);
    const auto code = queueSteeringProgram(redirectPort, table_);
    // The system asks every program for its licence; this one calls no helper that needs one.
    static const char kLicense[] = "GPL";
    bpf_attr load{};
    load.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    load.insns = reinterpret_cast<std::uintptr_t>(code.data());
    load.insn_cnt = static_cast<std::uint32_t>(code.size());
    load.license = reinterpret_cast<std::uintptr_t>(kLicense);
    const long programFd = bpfCall(BPF_PROG_LOAD, load);
    if (programFd < 0) {
        error = std::string("program: ") + std::strerror(errno);
        return false;
    }
    program_ = static_cast<int>(programFd);
    return true;
}

bool QueueSteering::attach(int tunFd, std::string& error) {
    if (program_ < 0) {
        error = "no program";
        return false;
    }
    // The interface keeps its own reference to the program (and the program to its table).
    if (::ioctl(tunFd, TUNSETSTEERINGEBPF, &program_) == 0) return true;
    error = std::strerror(errno);
    return false;
}

void QueueSteering::settle(std::uint16_t clientPort, unsigned queue) {
    if (table_ < 0) return;
    const std::uint32_t key = clientPort;
    const std::uint32_t value = queue + 1;
    bpf_attr update{};
    update.map_fd = static_cast<std::uint32_t>(table_);
    update.key = reinterpret_cast<std::uintptr_t>(&key);
    update.value = reinterpret_cast<std::uintptr_t>(&value);
    update.flags = BPF_ANY;
    bpfCall(BPF_MAP_UPDATE_ELEM, update);
}

}  // namespace zelqa::utun
