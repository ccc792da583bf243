// The system rewrites redirected connections' packets itself. A program on the interface's way
// out looks up each TCP packet by its addresses and ports in a table; a packet it finds there gets
// the same rewrite the helper would give it (the addresses swapped, the port turned to the
// listener's or back to the original) and goes straight back in through the interface, without
// being read and written by the helper.
//
// A client's SYN for a connection the table does not know yet opens it there: the program adds
// both directions and sends the SYN on, so a whole handshake passes without the helper; a FIN or
// RST of a connection in the table goes on too. Each time the program notes what it did in a ring
// that the helper reads before it looks at any packet or question, so the helper knows every
// connection the system opened, and every end it passed, before the connection's next packet or
// its original-destination question can reach it. A SYN whose listener side is already in the
// table (the same client port to the same address, not yet forgotten), anything while the ring is
// full, every packet of a connection not in the table, and one packet of each direction every few
// seconds still go to the helper, so its flow table sees each connection stay in use. The helper
// fills the table itself for a connection it opened once its handshake is done, and removes a
// connection's entries when it forgets the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <linux/bpf.h>

#include "UTun/Bpf.h"
#include "UTun/TcpFlowTable.h"
#include "core/HelperRecords.h"

namespace zelqa::utun {

// A packet direction's entry in the table, as the program builds it from the packet.
struct RewriteKey {
    std::uint32_t family;  // 4 or 6
    Addr source;           // IPv4 in the first four bytes, the rest zero
    Addr destination;
    std::uint16_t sourcePort;  // network order, as in the packet
    std::uint16_t destinationPort;
};
static_assert(sizeof(RewriteKey) == 40);

struct RewriteValue {
    std::uint16_t sourcePort;  // the ports the packet leaves with, network order
    std::uint16_t destinationPort;
    std::uint32_t unused;
    std::uint64_t passedAt;  // when a packet of this direction last went to the helper (monotonic ns)
};
static_assert(sizeof(RewriteValue) == 16);

// What the program tells the helper through the ring: a connection it opened (the client's side
// of it, as the SYN named it) or the end of one (FIN or RST) in either direction, by the key of
// that packet's direction.
struct RewriteNote {
    enum What : std::uint32_t { opened = 0, ended = 1 };
    RewriteKey key;
    std::uint32_t what;
    std::uint32_t unused;
};
static_assert(sizeof(RewriteNote) == 48);

// How long the program lets a direction's packets bypass the helper before it sends it one again
// (at most; less where the flow table forgets a connection sooner).
inline constexpr std::chrono::seconds kRewriteRefresh{10};

// The refresh for a flow table with `timeouts`: well within the time an unused connection is kept,
// in whatever state.
std::chrono::nanoseconds rewriteRefresh(const TcpTimeouts& timeouts);

// The room for the notes the helper has not read yet.
inline constexpr std::uint32_t kNotesRingBytes = 1 << 20;

// The program for table `table` and ring `notes`, for connections redirected to the listener's
// `redirectPort`; `networkOffset` is where the IP header starts in the packets it sees (0 on the
// interface).
std::vector<bpf_insn> kernelRewriteProgram(int table, int notes, std::chrono::nanoseconds refresh,
                                           std::uint16_t redirectPort, std::int32_t networkOffset = 0);

class KernelRewrite {
public:
    KernelRewrite() = default;
    ~KernelRewrite();
    KernelRewrite(const KernelRewrite&) = delete;
    KernelRewrite& operator=(const KernelRewrite&) = delete;

    // Makes the table and the ring and loads the program; false with `error` set when the system
    // refuses.
    bool load(std::chrono::nanoseconds refresh, std::string& error, std::int32_t networkOffset = 0,
              std::uint32_t ringBytes = kNotesRingBytes);
    // Attaches the program to the way out of interface `ifindex`.
    bool attach(unsigned ifindex, std::string& error);

    // Connection `key` (its client's side), redirected to the listener's `redirectPort` from
    // `serverPort`: from now on the system rewrites both directions.
    void install(const FlowKey& key, std::uint16_t serverPort, std::uint16_t redirectPort);
    // Its entries gone: its packets come to the helper again.
    void remove(const FlowKey& key, std::uint16_t serverPort, std::uint16_t redirectPort);

    // A note read from the ring: a connection the system opened (its client's side, as for
    // install(), and the port it was redirected from), or one whose end it passed on.
    struct Note {
        enum Kind { opened, ended } kind;
        FlowKey flow;
        std::uint16_t serverPort;  // opened only
        bool operator==(const Note&) const = default;
    };
    // Calls `f` with each note written since the last call, oldest first.
    void drainNotes(const std::function<void(const Note&)>& f);

    int program() const { return loaded_.program(); }

private:
    // The listener's port, which the program opens connections to and tells a packet of the
    // listener's by.
    std::uint16_t redirectPort_ = kAppPacketPort;
    bpf::Ring notes_;
    bpf::TableProgram loaded_;
    int link_ = -1;
};

}  // namespace zelqa::utun
