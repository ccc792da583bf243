#include "UTun/KernelRewrite.h"

#include <arpa/inet.h>
#include <linux/pkt_cls.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace zelqa::utun {

namespace {

// The attach point on an interface's way out; older system headers do not name it yet.
constexpr std::uint32_t kTcxEgress = 47;
// Both directions of every flow the helper's table can hold.
constexpr std::uint32_t kEntries = 2 * 65536;

// The stack: the key at -40 (as RewriteKey), the IP header read at -104, the TCP header's first
// 16 bytes at -120, the new ports at -124; for a connection being opened, the listener side's key
// at -168 and the two values at -184 (the client's side) and -200 (the listener's); a note for the
// ring at -248.
constexpr std::int16_t kKey = -40;
constexpr std::int16_t kKeySource = kKey + 4;
constexpr std::int16_t kKeyDestination = kKey + 20;
constexpr std::int16_t kKeyPorts = kKey + 36;
constexpr std::int16_t kIpSlot = -104;
constexpr std::int16_t kTcpSlot = -120;
constexpr std::int16_t kNewPorts = -124;
constexpr std::int16_t kListenerKey = -168;
constexpr std::int16_t kClientValue = -184;
constexpr std::int16_t kListenerValue = -200;
constexpr std::int16_t kNote = -248;

constexpr std::int32_t kTcpFlagFinRst = 0x05;
constexpr std::int32_t kTcpFlagSyn = 0x02;
constexpr std::int32_t kTcpFlagAck = 0x10;

std::uint64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// r1..r4 for a helper that takes the packet, an offset, a stack buffer and its length.
void packetBytesCall(bpf::Assembler& a, std::int32_t helper, std::int32_t offset, std::uint8_t offsetReg,
                     std::int16_t buffer, std::int32_t length, std::string_view onError) {
    a.movReg(1, 6);
    if (offsetReg != 0) {
        a.movReg(2, offsetReg);
        a.alu(BPF_ADD, 2, offset);
    } else {
        a.movImm(2, offset);
    }
    a.movReg(3, 10);
    a.alu(BPF_ADD, 3, buffer);
    a.movImm(4, length);
    if (helper == BPF_FUNC_skb_store_bytes) a.movImm(5, 0);
    a.call(helper);
    a.jumpIf(BPF_JNE, 0, 0, onError);
}

void copyWords(bpf::Assembler& a, std::int16_t from, std::int16_t to, int words) {
    for (int i = 0; i < words; ++i) {
        a.load(BPF_W, 0, 10, static_cast<std::int16_t>(from + 4 * i));
        a.store(BPF_W, 10, static_cast<std::int16_t>(to + 4 * i), 0);
    }
}

}  // namespace

std::chrono::nanoseconds rewriteRefresh(const TcpTimeouts& timeouts) {
    // A connection the system opened is kept as opening until the helper sees it in use.
    const std::chrono::nanoseconds kept =
        std::min({timeouts.opening, timeouts.established, timeouts.closing});
    return std::min<std::chrono::nanoseconds>(kRewriteRefresh, kept / 2);
}

std::vector<bpf_insn> kernelRewriteProgram(int table, int notes, std::chrono::nanoseconds refresh,
                                           std::uint16_t redirectPort, std::int32_t networkOffset) {
    const std::int32_t n = networkOffset;
    const auto listenerPort = static_cast<std::int32_t>(htons(redirectPort));
    // r6: the packet; r7: where its TCP header starts; r8: its table entry; r9: scratch.
    bpf::Assembler a;
    // The packet's key into the ring as a note of `what`; on to `onError` when there is no room.
    auto note = [&](RewriteNote::What what, std::string_view onError) {
        copyWords(a, kKey, kNote, sizeof(RewriteKey) / 4);
        a.storeImm(BPF_W, 10, static_cast<std::int16_t>(kNote + offsetof(RewriteNote, what)), what);
        a.storeImm(BPF_W, 10, static_cast<std::int16_t>(kNote + offsetof(RewriteNote, unused)), 0);
        a.loadTable(1, notes);
        a.movReg(2, 10);
        a.alu(BPF_ADD, 2, kNote);
        a.movImm(3, sizeof(RewriteNote));
        a.movImm(4, BPF_RB_NO_WAKEUP);  // the helper reads the ring before it needs it
        a.call(BPF_FUNC_ringbuf_output);
        a.jumpIf(BPF_JNE, 0, 0, onError);
    };
    a.movReg(6, 1);
    for (std::int16_t at = kKey; at < 0; at += 8) a.storeImm(BPF_DW, 10, at, 0);
    for (std::int16_t at = kListenerKey; at < kListenerKey + 40; at += 8) a.storeImm(BPF_DW, 10, at, 0);
    packetBytesCall(a, BPF_FUNC_skb_load_bytes, n, 0, kIpSlot, 40, "helper's");
    a.load(BPF_B, 9, 10, kIpSlot);
    a.movReg(0, 9);
    a.alu(BPF_RSH, 0, 4);
    a.jumpIf(BPF_JEQ, 0, 6, "v6");
    a.jumpIf(BPF_JNE, 0, 4, "helper's");
    // IPv4: TCP, not a fragment (neither more fragments nor an offset).
    a.load(BPF_B, 0, 10, kIpSlot + 9);
    a.jumpIf(BPF_JNE, 0, IPPROTO_TCP, "helper's");
    a.load(BPF_H, 0, 10, kIpSlot + 6);
    a.alu(BPF_AND, 0, static_cast<std::int32_t>(htons(0x3fff)));
    a.jumpIf(BPF_JNE, 0, 0, "helper's");
    a.alu(BPF_AND, 9, 0x0f);
    a.alu(BPF_LSH, 9, 2);
    a.movReg(7, 9);
    a.alu(BPF_ADD, 7, n);
    a.storeImm(BPF_W, 10, kKey, 4);
    copyWords(a, kIpSlot + 12, kKeySource, 1);
    copyWords(a, kIpSlot + 16, kKeyDestination, 1);
    a.jump("tcp");
    // IPv6: TCP right after the fixed header, or after hop-by-hop options (those of a segment
    // larger than 64 KiB carry its length).
    a.label("v6");
    a.movImm(7, n + 40);
    a.load(BPF_B, 0, 10, kIpSlot + 6);
    a.jumpIf(BPF_JEQ, 0, IPPROTO_TCP, "v6 tcp");
    a.jumpIf(BPF_JNE, 0, IPPROTO_HOPOPTS, "helper's");
    packetBytesCall(a, BPF_FUNC_skb_load_bytes, n + 40, 0, kTcpSlot, 2, "helper's");
    a.load(BPF_B, 0, 10, kTcpSlot);
    a.jumpIf(BPF_JNE, 0, IPPROTO_TCP, "helper's");
    a.load(BPF_B, 7, 10, kTcpSlot + 1);
    a.alu(BPF_ADD, 7, 1);
    a.alu(BPF_LSH, 7, 3);
    a.alu(BPF_ADD, 7, n + 40);
    a.label("v6 tcp");
    a.storeImm(BPF_W, 10, kKey, 6);
    copyWords(a, kIpSlot + 8, kKeySource, 4);
    copyWords(a, kIpSlot + 24, kKeyDestination, 4);
    // A client's SYN may open a connection; a SYN with anything else is the helper's.
    a.label("tcp");
    packetBytesCall(a, BPF_FUNC_skb_load_bytes, 0, 7, kTcpSlot, 16, "helper's");
    copyWords(a, kTcpSlot, kKeyPorts, 1);
    a.load(BPF_B, 9, 10, kTcpSlot + 13);
    a.movReg(0, 9);
    a.alu(BPF_AND, 0, kTcpFlagSyn);
    a.jumpIf(BPF_JEQ, 0, 0, "lookup");
    a.movReg(0, 9);
    a.alu(BPF_AND, 0, kTcpFlagFinRst);
    a.jumpIf(BPF_JNE, 0, 0, "helper's");
    a.movReg(0, 9);
    a.alu(BPF_AND, 0, kTcpFlagAck);
    a.jumpIf(BPF_JEQ, 0, 0, "open");
    a.label("lookup");
    a.loadTable(1, table);
    a.movReg(2, 10);
    a.alu(BPF_ADD, 2, kKey);
    a.call(BPF_FUNC_map_lookup_elem);
    a.jumpIf(BPF_JEQ, 0, 0, "helper's");
    a.movReg(8, 0);
    // Now and then a packet goes to the helper all the same, so its flow stays in use there.
    a.call(BPF_FUNC_ktime_get_ns);
    a.load(BPF_DW, 1, 8, 8);
    a.movReg(2, 0);
    a.aluReg(BPF_SUB, 2, 1);
    a.loadImm64(3, static_cast<std::uint64_t>(refresh.count()));
    a.jumpIfReg(BPF_JGE, 2, 3, "refresh");
    // A connection's end (FIN or RST) is noted for the helper rather than handed to it.
    a.load(BPF_B, 0, 10, kTcpSlot + 13);
    a.alu(BPF_AND, 0, kTcpFlagFinRst);
    a.jumpIf(BPF_JEQ, 0, 0, "ports");
    note(RewriteNote::ended, "helper's");
    a.label("ports");
    // The ports, the checksum with them (a swap of the addresses leaves every checksum as it is).
    a.load(BPF_W, 9, 8, 0);
    a.label("rewrite");
    a.store(BPF_W, 10, kNewPorts, 9);
    a.movReg(1, 6);
    a.movReg(2, 7);
    a.alu(BPF_ADD, 2, 16);
    a.load(BPF_W, 3, 10, kKeyPorts);
    a.movReg(4, 9);
    a.movImm(5, 4);
    a.call(BPF_FUNC_l4_csum_replace);
    a.jumpIf(BPF_JNE, 0, 0, "drop");
    packetBytesCall(a, BPF_FUNC_skb_store_bytes, 0, 7, kNewPorts, 4, "drop");
    a.load(BPF_W, 0, 10, kKey);
    a.jumpIf(BPF_JEQ, 0, 6, "swap v6");
    packetBytesCall(a, BPF_FUNC_skb_store_bytes, n + 12, 0, kKeyDestination, 4, "drop");
    packetBytesCall(a, BPF_FUNC_skb_store_bytes, n + 16, 0, kKeySource, 4, "drop");
    a.jump("back in");
    a.label("swap v6");
    packetBytesCall(a, BPF_FUNC_skb_store_bytes, n + 8, 0, kKeyDestination, 16, "drop");
    packetBytesCall(a, BPF_FUNC_skb_store_bytes, n + 24, 0, kKeySource, 16, "drop");
    // In through the interface it was leaving by.
    a.label("back in");
    a.load(BPF_W, 1, 6, static_cast<std::int16_t>(offsetof(__sk_buff, ifindex)));
    a.movImm(2, BPF_F_INGRESS);
    a.call(BPF_FUNC_redirect);
    a.exit();
    a.label("refresh");
    a.store(BPF_DW, 8, 8, 0);
    a.jump("helper's");

    // A client's SYN: both directions go into the table, unless the listener's side is there
    // already (an earlier connection from this port to this address, which the helper replaces),
    // and a note of the connection into the ring. A SYN from the listener's own port is the
    // helper's, as it always takes such packets for the listener's.
    a.label("open");
    a.load(BPF_H, 0, 10, kTcpSlot);
    a.jumpIf(BPF_JEQ, 0, listenerPort, "helper's");
    copyWords(a, kKey, kListenerKey, 9);
    a.storeImm(BPF_H, 10, kListenerKey + 36, listenerPort);
    a.load(BPF_H, 0, 10, kTcpSlot);
    a.store(BPF_H, 10, kListenerKey + 38, 0);
    a.call(BPF_FUNC_ktime_get_ns);
    a.store(BPF_DW, 10, kClientValue + 8, 0);
    a.store(BPF_DW, 10, kListenerValue + 8, 0);
    a.storeImm(BPF_W, 10, kClientValue + 4, 0);
    a.storeImm(BPF_W, 10, kListenerValue + 4, 0);
    a.load(BPF_H, 0, 10, kTcpSlot);
    a.store(BPF_H, 10, kClientValue, 0);
    a.store(BPF_H, 10, kListenerValue + 2, 0);
    a.storeImm(BPF_H, 10, kClientValue + 2, listenerPort);
    a.load(BPF_H, 0, 10, kTcpSlot + 2);
    a.store(BPF_H, 10, kListenerValue, 0);
    auto update = [&](std::int16_t key, std::int16_t value, std::int32_t flags, std::string_view onError) {
        a.loadTable(1, table);
        a.movReg(2, 10);
        a.alu(BPF_ADD, 2, key);
        a.movReg(3, 10);
        a.alu(BPF_ADD, 3, value);
        a.movImm(4, flags);
        a.call(BPF_FUNC_map_update_elem);
        a.jumpIf(BPF_JNE, 0, 0, onError);
    };
    update(kListenerKey, kListenerValue, BPF_NOEXIST, "helper's");
    update(kKey, kClientValue, BPF_ANY, "unclaim");
    note(RewriteNote::opened, "unclaim both");
    a.load(BPF_W, 9, 10, kClientValue);
    a.jump("rewrite");
    auto remove = [&](std::int16_t key) {
        a.loadTable(1, table);
        a.movReg(2, 10);
        a.alu(BPF_ADD, 2, key);
        a.call(BPF_FUNC_map_delete_elem);
    };
    a.label("unclaim both");
    remove(kKey);
    a.label("unclaim");
    remove(kListenerKey);

    a.label("helper's");
    a.movImm(0, TC_ACT_OK);
    a.exit();
    // A packet half rewritten cannot go on; its sender sends it again.
    a.label("drop");
    a.movImm(0, TC_ACT_SHOT);
    a.exit();
    return a.finish();
}

KernelRewrite::~KernelRewrite() {
    if (link_ >= 0) ::close(link_);
}

bool KernelRewrite::load(std::chrono::nanoseconds refresh, std::string& error, std::int32_t networkOffset,
                         std::uint32_t ringBytes) {
    if (!notes_.create(ringBytes, error)) return false;
    return loaded_.load(
        {BPF_MAP_TYPE_HASH, sizeof(RewriteKey), sizeof(RewriteValue), kEntries, BPF_F_NO_PREALLOC},
        BPF_PROG_TYPE_SCHED_CLS,
        [&](int table) {
            return kernelRewriteProgram(table, notes_.fd(), refresh, redirectPort_, networkOffset);
        },
        error);
}

bool KernelRewrite::attach(unsigned ifindex, std::string& error) {
    if (loaded_.program() < 0) {
        error = "no program";
        return false;
    }
    // The link holds the program on the interface until it is closed or the interface goes.
    bpf_attr link{};
    link.link_create.prog_fd = static_cast<std::uint32_t>(loaded_.program());
    link.link_create.target_ifindex = ifindex;
    link.link_create.attach_type = kTcxEgress;
    link_ = static_cast<int>(bpf::call(BPF_LINK_CREATE, link));
    if (link_ >= 0) return true;
    error = std::string("attach: ") + std::strerror(errno);
    return false;
}

namespace {

struct Entries {
    RewriteKey key[2];
    RewriteValue value[2];
};

Entries entriesOf(const FlowKey& flow, std::uint16_t serverPort, std::uint16_t redirectPort) {
    Entries e{};
    for (auto& k : e.key) {
        k.family = flow.family;
        k.source = flow.client;
        k.destination = flow.server;
    }
    // From the client, and from the listener back to it.
    e.key[0].sourcePort = htons(flow.clientPort);
    e.key[0].destinationPort = htons(serverPort);
    e.value[0].sourcePort = htons(flow.clientPort);
    e.value[0].destinationPort = htons(redirectPort);
    e.key[1].sourcePort = htons(redirectPort);
    e.key[1].destinationPort = htons(flow.clientPort);
    e.value[1].sourcePort = htons(serverPort);
    e.value[1].destinationPort = htons(flow.clientPort);
    return e;
}

}  // namespace

void KernelRewrite::install(const FlowKey& key, std::uint16_t serverPort, std::uint16_t redirectPort) {
    if (loaded_.table() < 0) return;
    auto e = entriesOf(key, serverPort, redirectPort);
    const auto now = monotonicNs();
    for (int i = 0; i < 2; ++i) {
        e.value[i].passedAt = now;
        bpf::setEntry(loaded_.table(), &e.key[i], &e.value[i]);
    }
}

void KernelRewrite::remove(const FlowKey& key, std::uint16_t serverPort, std::uint16_t redirectPort) {
    if (loaded_.table() < 0) return;
    const auto e = entriesOf(key, serverPort, redirectPort);
    for (const auto& k : e.key) bpf::removeEntry(loaded_.table(), &k);
}

void KernelRewrite::drainNotes(const std::function<void(const Note&)>& f) {
    notes_.drain([&](std::span<const std::uint8_t> record) {
        RewriteNote n{};
        if (record.size() != sizeof n) return;
        std::memcpy(&n, record.data(), sizeof n);
        const auto& k = n.key;
        if ((k.family != 4 && k.family != 6) || n.what > RewriteNote::ended) return;
        const auto family = static_cast<std::uint8_t>(k.family);
        if (n.what == RewriteNote::opened) {
            f(Note{Note::opened, FlowKey{family, k.source, ntohs(k.sourcePort), k.destination},
                   ntohs(k.destinationPort)});
        } else if (ntohs(k.sourcePort) == redirectPort_) {
            // From the listener: the client's port is where the packet goes.
            f(Note{Note::ended, FlowKey{family, k.source, ntohs(k.destinationPort), k.destination}, 0});
        } else {
            f(Note{Note::ended, FlowKey{family, k.source, ntohs(k.sourcePort), k.destination}, 0});
        }
    });
}

}  // namespace zelqa::utun
