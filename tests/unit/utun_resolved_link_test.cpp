// Per-link DNS through systemd-resolved, against a recording stand-in: what the tunnel's link is
// given, that the undo is recorded before anything changes, the busctl argument vectors, when the
// resolver file counts as resolved's stub, and that a revert never touches another interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UTun/ResolvedLink.h"

using namespace zelqa;
using namespace zelqa::utun;

namespace {

struct RecordingResolved : ResolvedLink {
    bool running = true;
    bool failDns = false;
    std::vector<std::string> calls;
    std::vector<std::string> servers;
    std::vector<LinkDomain> domains;

    bool available() override { return running; }
    bool setLinkDns(int ifindex, const std::vector<std::string>& s) override {
        calls.push_back("dns " + std::to_string(ifindex));
        servers = s;
        return !failDns;
    }
    bool setLinkDomains(int ifindex, const std::vector<LinkDomain>& d) override {
        calls.push_back("domains " + std::to_string(ifindex));
        domains = d;
        return true;
    }
    bool revertLink(int ifindex) override {
        calls.push_back("revert " + std::to_string(ifindex));
        return true;
    }
};

NetworkSetting setting() {
    NetworkSetting s;
    s.dnses = {{"10.20.0.53"}, {"10.31.0.53", "10.20.0.53"}};
    s.dnses6 = {{}, {"fd00:53::1"}};
    s.domains = {{"corp.example", ".lab.example."}, {"corp.example", "bad domain;rm"}};
    return s;
}

}  // namespace

TEST(UTunResolvedLink, TheLinkGetsEveryServerAndTheDomainsAsRoutingDomainsAfterItsUndo) {
    RecordingResolved resolved;
    std::vector<std::vector<std::string>> recorded;
    ASSERT_TRUE(setTunnelLinkDns(resolved, 7, "utun0", setting(), [&](const std::vector<std::string>& u) {
        EXPECT_TRUE(resolved.calls.empty()) << "changed before its undo was recorded";
        recorded.push_back(u);
        return true;
    }));
    EXPECT_EQ(recorded, (std::vector<std::vector<std::string>>{resolvedUndo(7, "utun0")}));
    EXPECT_EQ(resolved.calls, (std::vector<std::string>{"dns 7", "domains 7"}));
    EXPECT_EQ(resolved.servers, (std::vector<std::string>{"10.20.0.53", "10.31.0.53", "fd00:53::1"}));
    EXPECT_EQ(resolved.domains, (std::vector<LinkDomain>{{"corp.example", true}, {"lab.example", true}}));

    // Without domains every name goes to the tunnel's servers, as through the resolver file.
    auto none = setting();
    none.domains = {};
    EXPECT_EQ(tunnelDomains(none), (std::vector<LinkDomain>{{".", true}}));

    // An undo that cannot be recorded changes nothing.
    RecordingResolved untouched;
    EXPECT_FALSE(setTunnelLinkDns(untouched, 7, "utun0", setting(), [](const auto&) { return false; }));
    EXPECT_TRUE(untouched.calls.empty());

    // A failed call is reported.
    RecordingResolved failing;
    failing.failDns = true;
    EXPECT_FALSE(setTunnelLinkDns(failing, 7, "utun0", setting(), [](const auto&) { return true; }));
}

TEST(UTunResolvedLink, BusctlArgumentVectors) {
    // 10.20.0.53 as family 2 with 4 bytes, then ::1 as family 10 with 16; "x" is no address.
    std::vector<std::string> expected{"--address=unix:path=/run/bus",
                                      "--timeout=5",
                                      "call",
                                      "org.freedesktop.resolve1",
                                      "/org/freedesktop/resolve1",
                                      "org.freedesktop.resolve1.Manager",
                                      "SetLinkDNS",
                                      "ia(iay)",
                                      "7",
                                      "2"};
    for (const char* v : {"2", "4", "10", "20", "0", "53", "10", "16"}) expected.push_back(v);
    expected.insert(expected.end(), 15, "0");
    expected.push_back("1");
    EXPECT_EQ(
        busctlArguments("unix:path=/run/bus", "SetLinkDNS", setLinkDnsValues(7, {"10.20.0.53", "x", "::1"})),
        expected);
    EXPECT_EQ(setLinkDomainsValues(3, {{"corp.example", true}, {".", true}}),
              (std::vector<std::string>{"ia(sb)", "3", "2", "corp.example", "true", ".", "true"}));
}

TEST(UTunResolvedLink, OnlyTheLocalStubCountsAsResolved) {
    struct Case {
        const char* content;
        bool stub;
    };
    const Case cases[] = {
        {"nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n", true},
        {"# managed\nnameserver 127.0.0.53\n", true},
        {"nameserver 192.0.2.53\n", false},
        {"nameserver 127.0.0.53\nnameserver 192.0.2.53\n", false},
        {"nameserver 127.0.0.1\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(pointsAtLocalStub(c.content), c.stub) << c.content;
}

TEST(UTunResolvedLink, ARevertTouchesOnlyItsOwnInterface) {
    // Index 1 is the loopback interface in every namespace.
    RecordingResolved resolved;
    replayResolvedUndo(resolved, resolvedUndo(1, "utun0"));  // the number belongs to lo now
    EXPECT_TRUE(resolved.calls.empty());
    replayResolvedUndo(resolved, resolvedUndo(1, "lo"));
    replayResolvedUndo(resolved, resolvedUndo(999999, "utun0"));  // gone with its interface
    EXPECT_EQ(resolved.calls, (std::vector<std::string>{"revert 1", "revert 999999"}));
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"resolved", "revert", "0", "utun0"},
             {"resolved", "revert", "7x", "utun0"},
             {"resolved", "revert", "7", "bad name"},
             {"resolved", "delete", "7", "utun0"},
         }) {
        EXPECT_FALSE(isResolvedUndo(bad));
        replayResolvedUndo(resolved, bad);
    }
    EXPECT_EQ(resolved.calls.size(), 2u);
}
