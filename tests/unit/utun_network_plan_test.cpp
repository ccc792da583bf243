// The helper's network changes worked out from a setting: checks before any change, `ip`
// arguments with replace, masked networks and onlink, a host route for every gateway, the undo of
// each change; and the record that replays the undo after a crash.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "UTun/NetworkPlan.h"
#include "UTun/StateStore.h"
#include "platform/NetworkConfig.h"
#include "tests/support/TempDir.h"

using namespace zelqa;
using namespace zelqa::utun;

namespace {

NetworkSetting planTwoGateways() {
    NetworkSetting s;
    s.raddr = "10.99.0.20";
    s.vaddr = {"10.200.0.2", "10.201.0.2"};
    s.vaddr6 = {"fd00:200::2"};
    s.vPrefixLengths = {"64"};
    s.vgate = {{"10.99.0.10", "10.200.0.1"}, {"10.99.0.20", "10.201.0.1"}};
    s.vgate6 = {{"10.99.0.20", "fd00:201::1"}};
    s.route = {{{"10.20.0.0", "255.255.0.0"}},
               {{"10.30.1.7", "255.255.255.0"}, {"10.20.0.0", "255.255.0.0"}}};
    s.route6 = {{}, {{"fd00:30::5", "64"}}};
    s.dnses = {{"10.20.0.53"}, {"10.31.0.53", "10.20.0.53"}};
    s.dnses6 = {{}, {"fd00:53::1"}};
    s.domains = {{}, {}};
    s.gwHost = {"10.99.0.10", "10.99.0.20"};
    return s;
}

using Args = std::vector<std::string>;

// Compares the whole argument list in order, so a missing or extra argument such as "onlink"
// fails; where the step stands among the others is not checked.
bool hasApply(const std::vector<Step>& steps, const Args& args) {
    return std::any_of(steps.begin(), steps.end(), [&](const Step& s) { return s.apply == args; });
}

}  // namespace

TEST(UTunNetworkPlan, ChecksEveryAddressBeforeAnyChange) {
    struct Case {
        const char* name;
        std::function<void(NetworkSetting&)> spoil;
        int code;
    };
    const Case cases[] = {
        {"no gateway host in vgate",
         [](NetworkSetting& s) {
             // The only key is neither of the two gwHost entries, so no gateway has a peer left.
             // That is an error, unlike a single gateway without a peer, which is skipped.
             s.vgate = {{"10.1.1.1", "10.200.0.1"}};
         },
         kExitNoInterface},
        {"empty gwHost", [](NetworkSetting& s) { s.gwHost.clear(); }, kExitNoInterface},
        {"peer not an address", [](NetworkSetting& s) { s.vgate["10.99.0.10"] = "10.200.0.1;reboot"; },
         kExitNoInterface},
        {"raddr not an address", [](NetworkSetting& s) { s.raddr = "10.99.0"; }, kExitHostRoute},
        {"vaddr not an address", [](NetworkSetting& s) { s.vaddr[0] = "10.200.0.300"; }, kExitAddress},
        {"no vaddr", [](NetworkSetting& s) { s.vaddr.clear(); }, kExitAddress},
        {"vaddr6 not an address", [](NetworkSetting& s) { s.vaddr6[0] = "fd00::zz"; }, kExitAddress6},
        {"vaddr6 prefix too big", [](NetworkSetting& s) { s.vPrefixLengths[0] = "129"; }, kExitAddress6},
        {"route address", [](NetworkSetting& s) { s.route[1][0].addr = "-c"; }, kExitRoute},
        {"route mask with holes", [](NetworkSetting& s) { s.route[0][0].mask = "255.0.255.0"; }, kExitRoute},
        {"name server", [](NetworkSetting& s) { s.dnses[0][0] = "dns.example"; }, kExitRoute},
        {"ipv6 name server", [](NetworkSetting& s) { s.dnses6[1][0] = "fd00::53::1"; }, kExitRoute},
        {"route6 prefix", [](NetworkSetting& s) { s.route6[1][0].prefixLengths = "64x"; }, kExitRoute6},
        {"route6 peer", [](NetworkSetting& s) { s.vgate6["10.99.0.20"] = "10.1.1.1"; }, kExitRoute6},
    };
    // The unspoiled setting passes first; otherwise a failure below could come from the fixture
    // and not from the one change made to it.
    EXPECT_FALSE(checkSetting(planTwoGateways()));
    for (const auto& c : cases) {
        auto s = planTwoGateways();
        c.spoil(s);
        auto f = checkSetting(s);
        ASSERT_TRUE(f) << c.name;
        EXPECT_EQ(f->code, c.code) << c.name;
    }
    // A gateway without a tunnel peer keeps its routes out of the check (they are skipped).
    auto s = planTwoGateways();
    // This list has index 2, for which gwHost has no entry and vgate no peer. If it were read, its
    // text would fail as a route address.
    s.route.push_back({{"not an address", "255.0.0.0"}});
    EXPECT_FALSE(checkSetting(s));
}

TEST(UTunNetworkPlan, PlansAddressesRoutesAndTheirUndo) {
    PlanInput in;
    in.setting = planTwoGateways();
    in.setting.ctlHost = "10.20.0.9";  // inside gateway 0's routes
    in.interfaceName = "utun0";
    // The next hop from before the tunnel. Routes to the gateways and the controller must keep
    // using it, or the tunnel's own traffic would be routed into the tunnel.
    in.oldGateway4 = NextHop{"10.99.0.1", "veth0"};
    in.originDns = {"192.0.2.53", "127.0.0.53", "10.20.0.53", "fd00::1"};
    const auto steps = planNetwork(in);

    // The arguments leave out the program's name, so for address and route steps index 0 is the
    // family, 1 the object, 2 the verb and 3 the destination. The checks by index below rely on
    // this.
    EXPECT_TRUE(
        hasApply(steps, {"-4", "addr", "add", "10.200.0.2/32", "peer", "10.200.0.1/32", "dev", "utun0"}));
    EXPECT_TRUE(hasApply(steps, {"link", "set", "dev", "utun0", "mtu", "65535", "up"}));
    // "nodad" turns off duplicate address detection, so the address is usable at once and not
    // tentative at first.
    EXPECT_TRUE(hasApply(steps, {"-6", "addr", "add", "fd00:200::2/64", "dev", "utun0", "nodad"}));
    // Every gateway keeps a host route over the previous default gateway.
    EXPECT_TRUE(
        hasApply(steps, {"-4", "route", "replace", "10.99.0.10/32", "via", "10.99.0.1", "dev", "veth0"}));
    EXPECT_TRUE(
        hasApply(steps, {"-4", "route", "replace", "10.99.0.20/32", "via", "10.99.0.1", "dev", "veth0"}));
    // So does the controller, even where a gateway's routes cover it.
    EXPECT_TRUE(
        hasApply(steps, {"-4", "route", "replace", "10.20.0.9/32", "via", "10.99.0.1", "dev", "veth0"}));
    // Host bits masked, replace, onlink through the gateway's own peer; a route shared by two
    // gateways is made once.
    EXPECT_TRUE(hasApply(
        steps, {"-4", "route", "replace", "10.30.1.0/24", "via", "10.201.0.1", "dev", "utun0", "onlink"}));
    // The link step has "utun0" at index 3, so reading that index is valid for it too and never
    // matches a network.
    EXPECT_EQ(
        std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.apply[3] == "10.20.0.0/16"; }),
        1);
    EXPECT_TRUE(hasApply(
        steps, {"-6", "route", "replace", "fd00:30::/64", "via", "fd00:201::1", "dev", "utun0", "onlink"}));
    // A name server outside its gateway's routes gets a host route; one inside gets none.
    EXPECT_TRUE(hasApply(
        steps, {"-4", "route", "replace", "10.31.0.53/32", "via", "10.201.0.1", "dev", "utun0", "onlink"}));
    // Looks at the destination alone, so a host route through either gateway would fail. The
    // server is also among the previous ones in originDns, which must not bring the route back.
    EXPECT_FALSE(
        std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.apply[3] == "10.20.0.53/32"; }));
    // The previous servers go through the tunnel too, but not loopback ones or the tunnel's own.
    EXPECT_TRUE(hasApply(
        steps, {"-4", "route", "replace", "192.0.2.53/32", "via", "10.200.0.1", "dev", "utun0", "onlink"}));
    EXPECT_FALSE(
        std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.apply[3] == "127.0.0.53/32"; }));

    for (const auto& s : steps) {
        if (s.apply[0] == "link") {
            EXPECT_TRUE(s.undo.empty());
            continue;
        }
        ASSERT_GE(s.undo.size(), 4u);
        EXPECT_EQ(s.undo[2], "del");
        EXPECT_EQ(s.undo[3], s.apply[3]);
    }
    EXPECT_EQ(tunnelNameservers(in.setting),
              (std::vector<std::string>{"10.20.0.53", "10.31.0.53", "fd00:53::1"}));
}

TEST(UTunNetworkPlan, Helpers) {
    EXPECT_EQ(maskToPrefix("255.255.255.0"), 24);
    EXPECT_EQ(maskToPrefix("0.0.0.0"), 0);
    EXPECT_EQ(maskToPrefix("255.255.255.255"), 32);
    EXPECT_FALSE(maskToPrefix("255.0.255.0"));
    EXPECT_EQ(maskedNetwork("10.30.1.7", 24, false), "10.30.1.0");
    EXPECT_EQ(maskedNetwork("fd00:30::5", 64, true), "fd00:30::");
    // Prefix 0 keeps no bits at all. It needs care in the code, since shifting a 32-bit value by
    // 32 to build the mask is undefined in C++.
    EXPECT_EQ(maskedNetwork("10.1.2.3", 0, false), "0.0.0.0");
    NetworkSetting s = planTwoGateways();
    EXPECT_FALSE(noDnsConfigured(s));
    s.dnses = {{}, {}};
    s.dnses6 = {{}, {}};
    EXPECT_TRUE(noDnsConfigured(s));
    EXPECT_EQ(findPeer(planTwoGateways()), "10.200.0.1");
}

TEST(UTunNetworkPlan, ARouteWeReplaceIsPutBack) {
    // The step about to run. The JSON below has the form `ip` prints for the route already at that
    // destination; gateway becomes "via", protocol "proto" and prefsrc "src".
    const Args apply{"-4", "route", "replace", "10.30.1.0/24", "via", "10.201.0.1", "dev", "utun0", "onlink"};
    EXPECT_EQ(
        restoreRouteUndo(
            apply, R"([{"dst":"10.30.1.0/24","gateway":"10.99.0.1","dev":"veth0","metric":50,"flags":[]}])"),
        (Args{"-4", "route", "replace", "10.30.1.0/24", "via", "10.99.0.1", "dev", "veth0", "metric", "50"}));
    EXPECT_EQ(
        restoreRouteUndo(
            apply,
            R"([{"dst":"10.30.1.0/24","dev":"veth0","protocol":"kernel","scope":"link","prefsrc":"10.30.1.2","flags":[]}])"),
        (Args{"-4", "route", "replace", "10.30.1.0/24", "dev", "veth0", "proto", "kernel", "scope", "link",
              "src", "10.30.1.2"}));
    // Nothing there, or fields that do not check out: our route is simply deleted.
    EXPECT_FALSE(restoreRouteUndo(apply, "[]"));
    EXPECT_FALSE(restoreRouteUndo(apply, ""));
    // The gateway must be one plain address: here further words follow it, and below a device name
    // begins like an option.
    EXPECT_FALSE(
        restoreRouteUndo(apply, R"([{"dst":"10.30.1.0/24","gateway":"10.99.0.1 dev lo","dev":"veth0"}])"));
    EXPECT_FALSE(restoreRouteUndo(apply, R"([{"dst":"10.30.1.0/24","dev":"-x"}])"));
}

TEST(UTunStateStore, UndoesWhatACrashedRunLeftAndRestoresTheResolverBytes) {
    test::TempDir tmp("utun-state");
    const auto resolver = tmp / "resolv.conf";
    // The comment line, the search domain and the byte 0xff, which is not valid UTF-8, must all
    // come back unchanged, so the saved copy cannot be treated as plain text.
    const std::string original = "# keep me\nnameserver 192.0.2.53\nsearch corp.test\n\xff\n";
    ASSERT_TRUE(ResolverFile(resolver).writeInPlace(original));
    std::vector<Args> ran;
    {
        StateStore crashed(tmp / "state");
        ASSERT_TRUE(crashed.begin());
        ASSERT_TRUE(crashed.recordUndo({"-4", "route", "del", "10.99.0.10/32"}));
        ASSERT_TRUE(crashed.recordUndo({"-4", "route", "del", "10.20.0.0/16", "dev", "utun0"}));
        // The original is saved before the file is overwritten; in the other order, a crash
        // between the two would lose it.
        ASSERT_TRUE(crashed.saveResolver(resolver, original));
        ASSERT_TRUE(ResolverFile(resolver).writeInPlace("nameserver 10.20.0.53\n"));
        // The process dies here without undoing anything.
    }
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    StateStore next(tmp / "state");
    EXPECT_TRUE(next.hasLeftovers());
    EXPECT_TRUE(next.recover([&](const Args& a) { ran.push_back(a); }));
    // Undone in reverse: the tunnel route recorded last goes first, then the gateway's host route.
    EXPECT_EQ(ran, (std::vector<Args>{{"-4", "route", "del", "10.20.0.0/16", "dev", "utun0"},
                                      {"-4", "route", "del", "10.99.0.10/32"}}));
    EXPECT_EQ(ResolverFile(resolver).read(), original);
    // A finished recovery clears the record, so the next start does not undo the same changes
    // again.
    EXPECT_FALSE(next.hasLeftovers());
}

TEST(UTunStateStore, DistrustsAFolderOthersCanWriteAndSkipsForeignCommands) {
    test::TempDir tmp("utun-state");
    {
        StateStore s(tmp / "state");
        ASSERT_TRUE(s.begin());
        ASSERT_TRUE(s.recordUndo({"-4", "route", "del", "10.0.0.0/8"}));
    }
    ::chmod((tmp / "state").c_str(), 0777);
    std::vector<Args> ran;
    StateStore open(tmp / "state");
    // The mode is 0777, so others could have written the commands on record: recovery reports
    // failure and runs nothing, though the entry itself is well formed.
    EXPECT_FALSE(open.recover([&](const Args& a) { ran.push_back(a); }));
    EXPECT_TRUE(ran.empty());
    ::chmod((tmp / "state").c_str(), 0700);

    // An entry that is not plain `ip` arguments is never run.
    std::ofstream(tmp / "state" / "state.json")
        << R"({"pid":1,"undo":[["netns","exec","x","sh"],["-4","route","del","a b"]]})";
    StateStore tampered(tmp / "state");
    // The folder is private again, so the entries alone decide. One is a "netns exec" command, the
    // other has a space inside an argument; both are passed over, and recovery still succeeds.
    EXPECT_TRUE(tampered.recover([&](const Args& a) { ran.push_back(a); }));
    EXPECT_TRUE(ran.empty());
}
