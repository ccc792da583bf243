#include "UTun/Bpf.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

TableProgram::~TableProgram() {
    for (int fd : {program_, table_})
        if (fd >= 0) ::close(fd);
}

bool TableProgram::load(const TableShape& shape, std::uint32_t programType,
                        const std::function<std::vector<bpf_insn>(int table)>& code, std::string& error) {
    bpf_attr table{};
    table.map_type = shape.type;
    table.key_size = shape.keySize;
    table.value_size = shape.valueSize;
    table.max_entries = shape.entries;
    table.map_flags = shape.flags;
    table_ = static_cast<int>(call(BPF_MAP_CREATE, table));
    if (table_ < 0) {
        error = std::string("table: ") + std::strerror(errno);
        return false;
    }
    const auto instructions = code(table_);
    // The system asks every program for its licence.
    static const char kLicense[] = "GPL";
    bpf_attr load{};
    load.prog_type = programType;
    load.insns = reinterpret_cast<std::uintptr_t>(instructions.data());
    load.insn_cnt = static_cast<std::uint32_t>(instructions.size());
    load.license = reinterpret_cast<std::uintptr_t>(kLicense);
    program_ = static_cast<int>(call(BPF_PROG_LOAD, load));
    if (program_ < 0) {
        error = std::string("program: ") + std::strerror(errno);
        return false;
    }
    return true;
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
