#include "UTun/Bpf.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace zelqa::utun::bpf {

bpf_insn op(std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off, std::int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0x0f;
    i.src_reg = src & 0x0f;
    i.off = off;
    i.imm = imm;
    return i;
}

std::vector<bpf_insn> Assembler::finish() {
    for (const auto& [at, to] : fixups_)
        code_[at].off =
            static_cast<std::int16_t>(static_cast<long>(labels_.at(to)) - static_cast<long>(at) - 1);
    return std::move(code_);
}

long call(int command, bpf_attr& attr) {
    return ::syscall(SYS_bpf, command, &attr, sizeof attr);
}

int makeTable(std::uint32_t type, std::uint32_t keySize, std::uint32_t valueSize, std::uint32_t entries,
              std::uint32_t flags) {
    bpf_attr table{};
    table.map_type = type;
    table.key_size = keySize;
    table.value_size = valueSize;
    table.max_entries = entries;
    table.map_flags = flags;
    return static_cast<int>(call(BPF_MAP_CREATE, table));
}

int loadProgram(std::uint32_t type, const std::vector<bpf_insn>& code) {
    // The system asks every program for its licence.
    static const char kLicense[] = "GPL";
    bpf_attr load{};
    load.prog_type = type;
    load.insns = reinterpret_cast<std::uintptr_t>(code.data());
    load.insn_cnt = static_cast<std::uint32_t>(code.size());
    load.license = reinterpret_cast<std::uintptr_t>(kLicense);
    return static_cast<int>(call(BPF_PROG_LOAD, load));
}

bool setEntry(int fd, const void* key, const void* value) {
    bpf_attr update{};
    update.map_fd = static_cast<std::uint32_t>(fd);
    update.key = reinterpret_cast<std::uintptr_t>(key);
    update.value = reinterpret_cast<std::uintptr_t>(value);
    update.flags = BPF_ANY;
    return call(BPF_MAP_UPDATE_ELEM, update) == 0;
}

void removeEntry(int fd, const void* key) {
    bpf_attr remove{};
    remove.map_fd = static_cast<std::uint32_t>(fd);
    remove.key = reinterpret_cast<std::uintptr_t>(key);
    call(BPF_MAP_DELETE_ELEM, remove);
}

}  // namespace zelqa::utun::bpf
