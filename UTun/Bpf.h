// Small programs for the system's packet hooks, written as instructions: an assembler with named
// jump targets (resolved at the end, so a later change cannot get a distance wrong) and the
// system call that loads them and their tables.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <linux/bpf.h>

namespace zelqa::utun::bpf {

bpf_insn op(std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off, std::int32_t imm);

class Assembler {
public:
    void add(bpf_insn i) { code_.push_back(i); }
    void movReg(std::uint8_t dst, std::uint8_t src) { add(op(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0)); }
    void movImm(std::uint8_t dst, std::int32_t imm) { add(op(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm)); }
    void alu(std::uint8_t operation, std::uint8_t dst, std::int32_t imm) {
        add(op(BPF_ALU64 | operation | BPF_K, dst, 0, 0, imm));
    }
    void aluReg(std::uint8_t operation, std::uint8_t dst, std::uint8_t src) {
        add(op(BPF_ALU64 | operation | BPF_X, dst, src, 0, 0));
    }
    // Memory: `size` is BPF_B, BPF_H, BPF_W or BPF_DW.
    void load(std::uint8_t size, std::uint8_t dst, std::uint8_t base, std::int16_t offset) {
        add(op(BPF_LDX | BPF_MEM | size, dst, base, offset, 0));
    }
    void store(std::uint8_t size, std::uint8_t base, std::int16_t offset, std::uint8_t src) {
        add(op(BPF_STX | BPF_MEM | size, base, src, offset, 0));
    }
    void storeImm(std::uint8_t size, std::uint8_t base, std::int16_t offset, std::int32_t imm) {
        add(op(BPF_ST | BPF_MEM | size, base, 0, offset, imm));
    }
    // Packet loads into r0, in host order; a load past the packet's end ends the program with 0.
    void loadAbs(std::uint8_t size, std::int32_t offset) {
        add(op(BPF_LD | BPF_ABS | size, 0, 0, 0, offset));
    }
    void loadInd(std::uint8_t size, std::uint8_t base, std::int32_t offset) {
        add(op(BPF_LD | BPF_IND | size, 0, base, 0, offset));
    }
    // A 64-bit constant into register `dst` (two instructions).
    void loadImm64(std::uint8_t dst, std::uint64_t value) {
        add(op(BPF_LD | BPF_DW | BPF_IMM, dst, 0, 0, static_cast<std::int32_t>(value & 0xffffffffu)));
        add(op(0, 0, 0, 0, static_cast<std::int32_t>(value >> 32)));
    }
    // The table `fd` into register `dst` (two instructions).
    void loadTable(std::uint8_t dst, int fd) {
        add(op(BPF_LD | BPF_DW | BPF_IMM, dst, BPF_PSEUDO_MAP_FD, 0, fd));
        add(op(0, 0, 0, 0, 0));
    }
    void call(std::int32_t helper) { add(op(BPF_JMP | BPF_CALL, 0, 0, 0, helper)); }
    void jumpIf(std::uint8_t test, std::uint8_t reg, std::int32_t imm, std::string_view to) {
        fixups_.emplace_back(code_.size(), to);
        add(op(BPF_JMP | test | BPF_K, reg, 0, 0, imm));
    }
    void jumpIfReg(std::uint8_t test, std::uint8_t reg, std::uint8_t other, std::string_view to) {
        fixups_.emplace_back(code_.size(), to);
        add(op(BPF_JMP | test | BPF_X, reg, other, 0, 0));
    }
    void jump(std::string_view to) {
        fixups_.emplace_back(code_.size(), to);
        add(op(BPF_JMP | BPF_JA, 0, 0, 0, 0));
    }
    void exit() { add(op(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)); }
    void label(std::string_view name) { labels_[name] = code_.size(); }
    std::vector<bpf_insn> finish();

private:
    std::vector<bpf_insn> code_;
    std::map<std::string_view, std::size_t> labels_;
    std::vector<std::pair<std::size_t, std::string_view>> fixups_;
};

long call(int command, bpf_attr& attr);

struct TableShape {
    std::uint32_t type;
    std::uint32_t keySize;
    std::uint32_t valueSize;
    std::uint32_t entries;
    std::uint32_t flags = 0;
};

// A new table of `shape`: its descriptor, or -1 with errno set.
int createTable(const TableShape& shape);

// A program and the table it reads, both owned.
class TableProgram {
public:
    TableProgram() = default;
    ~TableProgram();
    TableProgram(const TableProgram&) = delete;
    TableProgram& operator=(const TableProgram&) = delete;

    // Makes the table, then loads as a program of `programType` the code that `code` writes for
    // the table's descriptor; false with `error` set when the system refuses either.
    bool load(const TableShape& shape, std::uint32_t programType,
              const std::function<std::vector<bpf_insn>(int table)>& code, std::string& error);

    int table() const { return table_; }
    int program() const { return program_; }

private:
    int table_ = -1;
    int program_ = -1;
};
// A ring that a program writes records into and this process reads them from, owned: the system
// keeps the records in pages both share, so reading them takes no system call.
class Ring {
public:
    Ring() = default;
    ~Ring();
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // A ring of `bytes` (a power of two, at least a page); false with `error` set when refused.
    bool create(std::uint32_t bytes, std::string& error);
    int fd() const { return fd_; }
    // Calls `f` with each record written since the last call, oldest first, and frees its room;
    // one caller at a time.
    void drain(const std::function<void(std::span<const std::uint8_t>)>& f);

private:
    int fd_ = -1;
    std::uint32_t bytes_ = 0;
    void* consumer_ = nullptr;               // the read position, ours to write
    void* producer_ = nullptr;               // the write position, then the records (mapped twice over)
    const std::uint8_t* records_ = nullptr;  // in `producer_`, after its first page
    std::size_t producerLength_ = 0;
};

// Sets `key` to `value` in table `fd`; false with errno set when refused.
bool setEntry(int fd, const void* key, const void* value);
// Removes `key` from table `fd`, if there.
void removeEntry(int fd, const void* key);

}  // namespace zelqa::utun::bpf
