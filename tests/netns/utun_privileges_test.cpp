// The helper as a package installs it: owned by root and the zelqa group, mode 0750, with file
// capabilities and no set-user-ID. A user outside the group cannot run it, one inside can, and a
// copy made set-user-ID root refuses to run for anyone but root. With its capabilities it replays
// a record of changes only from a state folder of root's: a member's own folder could name any
// file for the resolver restore. Unprivileged users are made with setpriv (nobody, with a group id
// standing in for zelqa), in a throwaway namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "UTun/NetworkPlan.h"
#include "platform/Spawn.h"
#include "tests/support/BuildTree.h"
#include "tests/support/NetNs.h"
#include "tests/support/TempDir.h"

using namespace zelqa;
using test::NetNs;

namespace {

constexpr const char* kNobody = "65534";
constexpr const char* kGroup = "64901";  // the zelqa group of this test
constexpr const char* kCapabilities = "cap_net_admin,cap_bpf,cap_dac_override+ep";

struct Installed {
    std::filesystem::path program;
    SpawnResult runAs(const std::string& gid) const { return runAs(gid, {}); }
    // `prologue`: shell commands run as root first, in a mount namespace of their own.
    SpawnResult runAs(const std::string& gid, const std::string& prologue,
                      const std::string& args = "") const {
        SpawnOptions o;
        // Leak checking needs to trace the program, which a program with raised rights forbids.
        o.environment = std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0", "ZELQA_LOG_STDERR=1",
                                                 "ZELQA_LOG_LEVEL=DEBUG"};
        o.mergeStderr = true;
        o.timeout = std::chrono::seconds(20);
        // Through a shell: setpriv's own exec of the program still passes as root's.
        const std::vector<std::string> asUser{findProgram("setpriv")->string(),
                                              std::string("--reuid=") + kNobody,
                                              "--regid=" + gid,
                                              "--clear-groups",
                                              "/bin/sh",
                                              "-c",
                                              "\"$0\"" + args,
                                              program.string()};
        if (prologue.empty())
            return spawnProgram(asUser[0], std::vector<std::string>(asUser.begin() + 1, asUser.end()), o);
        std::vector<std::string> all{"--mount", "/bin/sh", "-c", prologue + " && exec \"$@\"", "sh"};
        all.insert(all.end(), asUser.begin(), asUser.end());
        return spawnProgram(findProgram("unshare")->string(), all, o);
    }
};

// A copy of the helper in `dir`, owned by root and the test's group, with `mode` and, when given,
// the capabilities.
Installed install(const test::TempDir& dir, const std::string& name, std::filesystem::perms mode,
                  const char* capabilities) {
    const auto program = dir / name;
    std::filesystem::copy_file(test::buildFolder() / "UTun" / "UTun", program);
    EXPECT_EQ(::chown(program.c_str(), 0, static_cast<gid_t>(std::stoi(kGroup))), 0);
    std::filesystem::permissions(program, mode);
    if (capabilities) {
        const auto r = spawnProgram(findProgram("setcap")->string(), {capabilities, program.string()});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    return {program};
}

}  // namespace

TEST(UTunPrivileges, OnlyTheGroupRunsTheHelperAndSetuidIsRefused) {
    if (auto why = NetNs::unavailableReason()) GTEST_SKIP() << *why;
    if (!findProgram("setpriv") || !findProgram("setcap")) GTEST_SKIP() << "setpriv or setcap missing";
    if (!std::filesystem::exists(test::buildFolder() / "UTun" / "UTun")) GTEST_SKIP() << "UTun not built";
    NetNs ns("upriv");
    ns.run([] {
        test::TempDir dir("utun-privileges");
        std::filesystem::permissions(
            dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                            std::filesystem::perms::others_exec);
        using std::filesystem::perms;
        const auto packaged =
            install(dir, "UTun", perms::owner_all | perms::group_read | perms::group_exec, kCapabilities);

        const auto outsider = packaged.runAs(kNobody);
        EXPECT_TRUE(outsider.started);
        EXPECT_EQ(outsider.status, 126) << "a user outside the group ran the helper: " << outsider.out;
        EXPECT_NE(outsider.out.find("Permission denied"), std::string::npos) << outsider.out;

        // Inside the group it runs, and, given no setting, says so in its own way.
        const auto member = packaged.runAs(kGroup);
        EXPECT_EQ(member.status, utun::kExitNoSetting) << member.out;

        const auto setuid =
            install(dir, "UTun-setuid",
                    perms::set_uid | perms::owner_all | perms::group_read | perms::group_exec, nullptr);
        const auto refused = setuid.runAs(kGroup);
        EXPECT_EQ(refused.status, utun::kExitSetuid) << refused.out;
        EXPECT_NE(refused.out.find("refuses to run set-user-ID"), std::string::npos) << refused.out;
    });
}

TEST(UTunPrivileges, WithCapabilitiesOnlyARecordInAFolderOfRootsIsReplayed) {
    if (auto why = NetNs::unavailableReason()) GTEST_SKIP() << *why;
    for (const char* p : {"setpriv", "setcap", "unshare"})
        if (!findProgram(p)) GTEST_SKIP() << p << " missing";
    if (!std::filesystem::exists(test::buildFolder() / "UTun" / "UTun")) GTEST_SKIP() << "UTun not built";
    NetNs ns("ustate");
    ns.run([] {
        test::TempDir dir("utun-state");
        using std::filesystem::perms;
        std::filesystem::permissions(dir.path(), perms::owner_all | perms::group_read | perms::group_exec |
                                                     perms::others_read | perms::others_exec);
        const auto packaged =
            install(dir, "UTun", perms::owner_all | perms::group_read | perms::group_exec, kCapabilities);
        // A file only root may write, and a record of a helper that is gone whose restore would put
        // other bytes into it.
        const auto target = dir / "target";
        const auto record = dir / "record";
        std::filesystem::create_directories(record);
        const auto write = [](const std::filesystem::path& p, const std::string& text) {
            std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        };
        write(record / "state.json",
              nlohmann::json{{"pid", 0}, {"undo", nlohmann::json::array()}, {"resolverPath", target.string()}}
                  .dump());
        write(record / "resolver.saved", "restored\n");
        struct Case {
            const char* owner;
            int status;
            const char* after;
        } const cases[] = {
            {kNobody, 1, "root's own\n"},  // the member's own folder: refused, the file untouched
            {"0", 0, "restored\n"},        // root's (as the package makes it): replayed
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string("state folder owned by ") + c.owner);
            write(target, "root's own\n");
            std::filesystem::permissions(
                target, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
            const std::string prologue =
                "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0700 /run/zelqa-utun && cp '" +
                record.string() + "'/* /run/zelqa-utun/ && chown -R " + c.owner + " /run/zelqa-utun";
            const auto r = packaged.runAs(kGroup, prologue, " --recover");
            EXPECT_EQ(r.status, c.status) << r.out;
            std::ifstream in(target, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.after) << r.out;
        }
    });
}
