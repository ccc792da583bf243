/*
 * Checks the facts collected about the machine: its identifiers, system version, command output,
 * port queries and installed applications. Where a test needs fixed answers, it writes files to a
 * temporary folder and passes their paths to the lookup; the checks on the real machine test just
 * the form of the result. Log lines are caught through a replaceable sink, which shows that an
 * entry was refused rather than merely unmatched. The application tests follow the data from
 * desktop entries to a list, and from such a list to name matches.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "core/MacInfoTool.h"
#include "platform/SystemLog.h"

namespace zelqa {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A temporary folder of its own for one test, removed with its contents at the end. mkdtemp writes
// the chosen name over the XXXXXX in place, so it needs the string's own writable buffer, not a
// constant.
class FactsDir {
public:
    FactsDir() {
        std::string tmpl = (fs::temp_directory_path() / "zq-facts-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~FactsDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void writeFactsFile(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Captures the log lines of one scope.
class FactsLog {
public:
    // The sink holds this object's address. The destructor must put an empty sink back before the
    // lines and the mutex go, or a later log line would be written into a dead object.
    FactsLog() {
        SystemLog::setSinkForTesting([this](std::string_view line) {
            std::lock_guard lock(m_);
            lines_.emplace_back(line);
        });
    }
    ~FactsLog() { SystemLog::setSinkForTesting({}); }
    int count(std::string_view text) {
        std::lock_guard lock(m_);
        int n = 0;
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

TEST(DeviceIdentity, UuidIsAlwaysThirtySixUpperCaseCharacters) {
    struct Case {
        const char* what;
        std::optional<std::string> productUuid;
        std::optional<std::string> machineId;
        std::optional<std::string> dbusId;
        std::string expected;
    };
    // The sources are tried in order: the DMI uuid, the first machine id file, the second, then
    // zeros. A value of the wrong form counts as absent, so "Not Settable" leads on to the machine
    // id, whose 32 digits are cut 8-4-4-4-12 into 36 characters with the hyphens. A nullopt leaves
    // that file unwritten.
    const Case cases[] = {
        {"DMI uuid, upper-cased", "4c4c4544-0051-3510-8052-b4c04f4e4d32\n",
         "3d1219c7c4c5404aaa1f6d2a48adfda4\n", std::nullopt, "4C4C4544-0051-3510-8052-B4C04F4E4D32"},
        {"no DMI: machine id formatted", std::nullopt, "3d1219c7c4c5404aaa1f6d2a48adfda4\n", std::nullopt,
         "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
        {"malformed DMI falls through", "Not Settable", "3d1219c7c4c5404aaa1f6d2a48adfda4", std::nullopt,
         "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
        {"malformed machine id: the D-Bus copy", std::nullopt, "uninitialized\n",
         "0123456789abcdef0123456789abcdef\n", "01234567-89AB-CDEF-0123-456789ABCDEF"},
        {"nothing readable", std::nullopt, std::nullopt, std::nullopt,
         "00000000-0000-0000-0000-000000000000"},
    };
    for (const auto& c : cases) {
        FactsDir dir;
        IdentitySources s{dir.path() / "dmi", {dir.path() / "machine-id", dir.path() / "dbus-machine-id"}};
        if (c.productUuid) writeFactsFile(s.dmiFolder / "product_uuid", *c.productUuid);
        if (c.machineId) writeFactsFile(s.machineIdFiles[0], *c.machineId);
        if (c.dbusId) writeFactsFile(s.machineIdFiles[1], *c.dbusId);
        const auto uuid = MacInfoTool::platformIdentifier(PlatformIdentifierKind::uuid, s);
        EXPECT_EQ(uuid, c.expected) << c.what;
        EXPECT_EQ(uuid.size(), 36u) << c.what;
    }
}

TEST(DeviceIdentity, ThisMachineHasAThirtySixCharacterUuid) {
    EXPECT_EQ(MacInfoTool::platformIdentifier(PlatformIdentifierKind::uuid).size(), 36u);
}

TEST(DeviceIdentity, SerialAndBoardAreReadWhole) {
    FactsDir dir;
    IdentitySources s{dir.path(), {}};
    // Nothing is written yet: a missing file gives empty text, not an error.
    EXPECT_EQ(MacInfoTool::platformIdentifier(PlatformIdentifierKind::serialNumber, s), "");
    writeFactsFile(dir.path() / "product_serial", "VMware-56 4d 8a 11 22 33 44 55-66 77 88 99 aa bb cc dd\n");
    writeFactsFile(dir.path() / "board_name", "X1\n");
    EXPECT_EQ(MacInfoTool::platformIdentifier(PlatformIdentifierKind::serialNumber, s),
              "VMware-56 4d 8a 11 22 33 44 55-66 77 88 99 aa bb cc dd");
    EXPECT_EQ(MacInfoTool::platformIdentifier(PlatformIdentifierKind::boardId, s), "X1");
}

TEST(DeviceFacts, OsVersionFromKernelRelease) {
    struct Case {
        std::string release, expected;
    };
    const Case cases[] = {
        {"6.1.0-18-amd64", "Linux6.1.0"},
        {"5.15.133.1-microsoft-standard-WSL2", "Linux5.15.133"},
        {"4.4.0", "Linux4.4.0"},
        {"6.8", "Linux6.8.0"},
        {"", "Linux0.0.0"},
        {"weird", "Linux0.0.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MacInfoTool::osVersionFromRelease(c.release), c.expected) << c.release;
    EXPECT_EQ(MacInfoTool::osVersionString().rfind("Linux", 0), 0u);
    EXPECT_FALSE(MacInfoTool::appVersion().empty());
}

TEST(DeviceFacts, RunCommandGivesOutputOrEmptyText) {
    EXPECT_EQ(MacInfoTool::runCommand("/bin/echo", {"a", "b"}), "a b\n");
    // printf receives the four characters \377 and turns them into the single byte 0xFF, which
    // cannot occur in UTF-8, so the result is empty.
    EXPECT_EQ(MacInfoTool::runCommand("/usr/bin/printf", {"\\377"}), "");  // not UTF-8
    EXPECT_EQ(MacInfoTool::runCommand("/nonexistent/zq", {}), "");
    EXPECT_EQ(MacInfoTool::runCommand("ls", {}), "");  // not an absolute path
}

TEST(LocalPortCheck, NonTextAndMalformedEntriesNeverMatchAndRunNothing) {
    const auto marker = fs::temp_directory_path() / ("zq-inject-" + std::to_string(::getpid()));
    // A file left by an earlier process with the same id would fail the check at the end.
    fs::remove(marker);
    FactsLog log;
    EXPECT_TRUE(MacInfoTool::queryLocalPort(std::nullopt).empty());
    EXPECT_EQ(log.count("ports is null"), 1);
    EXPECT_TRUE(MacInfoTool::queryLocalPort(std::vector<json>{}).empty());

    // The number and the null are not text, and they account for the two log lines expected below.
    // The others are text but no port: -1 is below the range, 99999 is above 65535, and the quoted
    // ones would create a file if a shell ran them.
    std::vector<json> ports{json(445),
                            json("1'; touch " + marker.string() + "; '"),
                            json("1'; touch /tmp/x; '"),
                            json(nullptr),
                            json("-1"),
                            json("99999")};
    EXPECT_TRUE(MacInfoTool::queryLocalPort(ports).empty());
    EXPECT_EQ(log.count("portNum is null"), 2);
    EXPECT_FALSE(fs::exists(marker));
}

std::vector<InstalledApplication> apps(std::initializer_list<InstalledApplication> list) {
    return list;
}

TEST(LocalInstallCheck, NamesMatchByEqualityOrContainment) {
    const auto chrome = InstalledApplication{"Google Chrome", "Google Chrome", "Google Chrome"};
    const auto canary = InstalledApplication{"google-chrome-canary", "谷歌浏览器", "Chrome Canary"};
    const auto files = InstalledApplication{"org.gnome.Nautilus", "文件", "Files"};
    struct Case {
        const char* what;
        std::vector<InstalledApplication> installed;
        std::vector<json> names;
        std::vector<std::string> expected;
    };
    // "Google Chrome Canary" matches because it contains the installed "Google Chrome". "Chrome"
    // comes out twice in the two-application row: google-chrome-canary lacks the capital, but the
    // plain name Chrome Canary has it. Empty text needs its own rule, since any string contains
    // it. In the last row the application order decides first, so Chrome precedes Files although
    // Files was asked for first.
    const Case cases[] = {
        {"file name contains the text", apps({chrome}), {json("Chrome")}, {"Chrome"}},
        {"text contains the file name",
         apps({chrome}),
         {json("Google Chrome Canary")},
         {"Google Chrome Canary"}},
        {"localised name", apps({files}), {json("文件")}, {"文件"}},
        {"plain name", apps({files}), {json("Files")}, {"Files"}},
        {"empty text matches nothing", apps({chrome, files}), {json("")}, {}},
        {"once per matching application", apps({chrome, canary}), {json("Chrome")}, {"Chrome", "Chrome"}},
        {"case-sensitive", apps({chrome}), {json("chrome")}, {}},
        {"grouped by application, input order within",
         apps({chrome, files}),
         {json("Files"), json("Chrome"), json(7)},
         {"Chrome", "Files"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MacInfoTool::queryLocalInstall(c.names, c.installed), c.expected) << c.what;

    FactsLog log;
    EXPECT_TRUE(MacInfoTool::queryLocalInstall(std::nullopt).empty());
    EXPECT_EQ(log.count("install is null"), 1);
    MacInfoTool::queryLocalInstall(std::vector<json>{json(1), json(true)}, apps({chrome}));
    EXPECT_EQ(log.count("installAppName is null"), 2);
}

TEST(LocalInstallCheck, DesktopEntriesFromTheDataFolders) {
    FactsDir dir;
    const auto user = dir.path() / "home/applications";
    const auto system = dir.path() / "usr/applications";
    writeFactsFile(system / "org.gnome.Nautilus.desktop",
                   "[Desktop Entry]\nName=Files\nName[zh_CN]=文件\nExec=nautilus\nType=Application\n");
    writeFactsFile(system / "firefox-esr.desktop", "[Desktop Entry]\nName=Firefox ESR\n");
    writeFactsFile(system / "gone.desktop", "[Desktop Entry]\nName=Gone\n");
    writeFactsFile(system / "kde/kate.desktop",
                   "# comment\n[Desktop Entry]\nName = Kate\n[Desktop Action new]\nName=New\n");
    writeFactsFile(system / "broken.desktop", "no group here\n");
    writeFactsFile(system / "readme.txt", "[Desktop Entry]\nName=Readme\n");
    // The user's entry hides the system one of the same id; a Hidden one deletes it.
    writeFactsFile(user / "firefox-esr.desktop", "[Desktop Entry]\nName=My Firefox\n");
    writeFactsFile(user / "gone.desktop", "[Desktop Entry]\nName=Gone\nHidden=true\n");

    // The order of the folders is their rank: user comes before system, so its entries win. The
    // folder that does not exist adds nothing and stops nothing.
    auto list = MacInfoTool::installedApplications({user, system, dir.path() / "missing"});
    std::vector<std::string> summary;
    for (const auto& a : list) summary.push_back(a.fileName + "|" + a.displayName + "|" + a.name);
    // Without a localised name the file name takes its place. kate comes from a subfolder, and its
    // Name=New is ignored because it belongs to another group; the file with no group and the .txt
    // give no application.
    EXPECT_EQ(summary, (std::vector<std::string>{"firefox-esr|firefox-esr|My Firefox", "kate|kate|Kate",
                                                 "org.gnome.Nautilus|文件|Files"}));

    EXPECT_EQ(
        MacInfoTool::queryLocalInstall(std::vector<json>{json("Firefox"), json("Gone"), json("文件")}, list),
        (std::vector<std::string>{"Firefox", "文件"}));
}

TEST(LocalInstallCheck, FoldersFollowTheXdgVariables) {
    const char* oldHome = std::getenv("XDG_DATA_HOME");
    const char* oldDirs = std::getenv("XDG_DATA_DIRS");
    // setenv may invalidate the pointers getenv gave, so the old values are copied first.
    std::optional<std::string> savedHome = oldHome ? std::optional<std::string>(oldHome) : std::nullopt;
    std::optional<std::string> savedDirs = oldDirs ? std::optional<std::string>(oldDirs) : std::nullopt;
    ::setenv("XDG_DATA_HOME", "/home/u/.data", 1);
    ::setenv("XDG_DATA_DIRS", "/opt/share:/usr/share/", 1);
    auto folders = MacInfoTool::applicationFolders();
    // The variables are shared by the whole process, so they are restored, or unset if they were
    // unset before, ahead of the check.
    savedHome ? ::setenv("XDG_DATA_HOME", savedHome->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    savedDirs ? ::setenv("XDG_DATA_DIRS", savedDirs->c_str(), 1) : ::unsetenv("XDG_DATA_DIRS");
    // The home folder leads, the others keep their order, and the trailing slash of /usr/share/ is
    // not doubled.
    EXPECT_EQ(folders, (std::vector<fs::path>{"/home/u/.data/applications", "/opt/share/applications",
                                              "/usr/share/applications"}));
}

}  // namespace
}  // namespace zelqa
