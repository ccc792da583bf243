/*
 * Wraps the kernel's bpf interface: instructions are assembled, loaded together with the table
 * they use, and a shared ring is read back. Assembler gathers code with named jumps, and finish
 * turns the names into distances. TableProgram::load makes the table first, because the callback
 * that writes the code needs its descriptor, and loads the program after that. Ring::create maps
 * the positions and records that drain later walks, moving a read position the kernel also sees.
 * Both classes keep what they obtained in members, so their destructors also clean up after a
 * setup that stopped halfway.
 */
#include "UTun/Bpf.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace zelqa::utun::bpf {

// Both register numbers are 4-bit fields that share one byte, hence the masks.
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
    // A distance counts from the instruction after the jump: index 3 to a label at 7 gives 7 - 3 -
    // 1 = 3. A label never placed makes at() throw. Names are held as views, so their strings must
    // still exist here.
    for (const auto& [at, to] : fixups_)
        code_[at].off =
            static_cast<std::int16_t>(static_cast<long>(labels_.at(to)) - static_cast<long>(at) - 1);
    // The code is moved out while labels and fixups stay, so an assembler serves for one program.
    return std::move(code_);
}

long call(int command, bpf_attr& attr) {
    return ::syscall(SYS_bpf, command, &attr, sizeof attr);
}

int createTable(const TableShape& shape) {
    bpf_attr table{};
    table.map_type = shape.type;
    table.key_size = shape.keySize;
    table.value_size = shape.valueSize;
    table.max_entries = shape.entries;
    table.map_flags = shape.flags;
    return static_cast<int>(call(BPF_MAP_CREATE, table));
}

TableProgram::~TableProgram() {
    for (int fd : {program_, table_})
        if (fd >= 0) ::close(fd);
}

bool TableProgram::load(const TableShape& shape, std::uint32_t programType,
                        const std::function<std::vector<bpf_insn>(int table)>& code, std::string& error) {
    table_ = createTable(shape);
    if (table_ < 0) {
        error = std::string("table: ") + std::strerror(errno);
        return false;
    }
    // The attributes below hold bare addresses, so this vector must outlive both load calls.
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
        if (errno == EACCES || errno == EINVAL) {
            // The verifier's reason, its last lines, for whoever reads the log.
            std::string log(1 << 16, '\0');
            // The same program is loaded again, this time with a buffer for the verifier's text.
            load.log_buf = reinterpret_cast<std::uintptr_t>(log.data());
            load.log_size = static_cast<std::uint32_t>(log.size());
            load.log_level = 1;
            const int again = static_cast<int>(call(BPF_PROG_LOAD, load));
            // Should the second try succeed, its descriptor is closed, since load still reports
            // failure.
            if (again >= 0) ::close(again);
            log.resize(std::strlen(log.c_str()));
            if (log.size() > 400) log.erase(0, log.size() - 400);
            if (!log.empty()) error += " (" + log + ")";
        }
        return false;
    }
    return true;
}

Ring::~Ring() {
    if (producer_) ::munmap(producer_, producerLength_);
    if (consumer_) ::munmap(consumer_, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    if (fd_ >= 0) ::close(fd_);
}

bool Ring::create(std::uint32_t bytes, std::string& error) {
    fd_ = createTable({BPF_MAP_TYPE_RINGBUF, 0, 0, bytes});
    if (fd_ < 0) {
        error = std::string("ring: ") + std::strerror(errno);
        return false;
    }
    bytes_ = bytes;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* consumer = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (consumer == MAP_FAILED) {
        error = std::string("ring: ") + std::strerror(errno);
        return false;
    }
    // Stored only after the check, so the destructor's null test is enough; MAP_FAILED is not
    // null.
    consumer_ = consumer;
    // One page for the write position, then the data twice in a row, so a record that wraps still
    // reads as one piece. With 4096-byte pages and ring, that is 12288 bytes.
    producerLength_ = page + 2 * std::size_t{bytes};
    void* producer = ::mmap(nullptr, producerLength_, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(page));
    if (producer == MAP_FAILED) {
        error = std::string("ring: ") + std::strerror(errno);
        return false;
    }
    producer_ = producer;
    records_ = static_cast<const std::uint8_t*>(producer) + page;
    return true;
}

void Ring::drain(const std::function<void(std::span<const std::uint8_t>)>& f) {
    if (!producer_) return;
    std::atomic_ref<std::uint64_t> readAt(*static_cast<std::uint64_t*>(consumer_));
    std::atomic_ref<std::uint64_t> writtenTo(*static_cast<std::uint64_t*>(producer_));
    std::uint64_t at = readAt.load(std::memory_order_acquire);
    // The end is read once; records that arrive during the callbacks wait for the next call.
    for (std::uint64_t end = writtenTo.load(std::memory_order_acquire); at < end;) {
        // Positions are running byte counts, and the mask makes them offsets: 4104 in a 4096-byte
        // ring is 8.
        const auto* head = records_ + (at & (bytes_ - 1));
        const std::uint32_t word =
            std::atomic_ref<std::uint32_t>(
                *const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(head)))
                .load(std::memory_order_acquire);
        if (word & BPF_RINGBUF_BUSY_BIT) break;  // still being written
        const std::uint32_t length = word & ~(BPF_RINGBUF_BUSY_BIT | BPF_RINGBUF_DISCARD_BIT);
        if (!(word & BPF_RINGBUF_DISCARD_BIT)) f({head + BPF_RINGBUF_HDR_SZ, length});
        // Header and data are rounded up to 8 bytes: length 20 advances by 32. Discarded records
        // are skipped over the same way.
        at += (length + BPF_RINGBUF_HDR_SZ + 7) / 8 * 8;
        // From here the kernel may overwrite the record, so the span given to `f` is valid only
        // during that call.
        readAt.store(at, std::memory_order_release);
    }
}

bool setEntry(int fd, const void* key, const void* value) {
    bpf_attr update{};
    update.map_fd = static_cast<std::uint32_t>(fd);
    update.key = reinterpret_cast<std::uintptr_t>(key);
    update.value = reinterpret_cast<std::uintptr_t>(value);
    // BPF_ANY adds the key or overwrites its present value.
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
