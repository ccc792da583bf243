// The software store's pure pieces: Debian's version ordering, the installed-application scan over
// a desktop-entry tree and a dpkg status file, the marking of the catalogue, and download names.
#include <gtest/gtest.h>

#include <fstream>

#include "pages/InstalledApplications.h"
#include "pages/SoftwareDownload.h"
#include "tests/support/TempDir.h"

namespace zelqa {
namespace {

namespace fs = std::filesystem;

// Exercises four pieces that need no network: version ordering, the scan for installed
// applications, the marking of the catalogue and the naming of downloads. The scan test builds a
// throwaway folder tree through Fixture and compares the whole result list, order included. The
// marking tests skip the disk and hand markCatalogue literal applications, whose versions are
// ordered by the same Debian rules that the first test pins down pair by pair. The naming tests go
// from a server's header or an address to a plain file name, and then to a free path in the
// download folder.
TEST(DebianVersions, OrderAsDpkgDoes) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"1.10", "1.9", 1},    {"1.9", "1.10", -1},     {"1.0", "1.0", 0},      {"2.1", "2.1.0", -1},
        {"1:1.0", "2.0", 1},   {"0:1.0", "1.0", 0},     {"1.0~rc1", "1.0", -1}, {"1.0~~", "1.0~", -1},
        {"1.0~", "1.0", -1},   {"1.0-1", "1.0-2", -1},  {"1.0-10", "1.0-9", 1}, {"1.0a", "1.0", 1},
        {"1.0a", "1.0+", -1},  {"001.2", "1.2", 0},     {"3.0", "3.1", -1},     {"1.0-1ubuntu1", "1.0-1", 1},
        {"2:0.1", "1:9.9", 1}, {"1.2.3", "1.2.3-0", 0},
    };
    for (const auto& c : cases) {
        const int got = compareDebianVersions(c.a, c.b);
        // Only the sign of the result is a contract, so any positive or negative number is reduced
        // to 1 or -1 first. The swapped call below must give the opposite sign, which catches a
        // rule applied to one side only.
        EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.a << " vs " << c.b;
        const int back = compareDebianVersions(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.expected) << c.b << " vs " << c.a;
    }
}

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// The closing action group carries its own Name, so a reader that does not stop at the end of the
// main group would report "Other". The extra lines go in before that group and so still belong to
// the main one.
std::string desktop(const std::string& name, const std::string& exec, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + " %U\n" + extra +
           "[Desktop Action new]\nName=Other\n";
}

// Two data folders (the user's first), a dpkg status file, and what the scan sees in them.
struct Fixture {
    test::TempDir dir{"zelqa-store"};
    InstalledScanSources sources;
    Fixture() {
        const auto user = dir / "home/.local/share", system = dir / "usr/share";
        // Both folders yield the id "foo", and the folder listed first in dataDirs wins: the scan
        // reports "Foo", not "Foo System".
        write(user / "applications/foo.desktop", desktop("Foo", "/usr/bin/foo"));
        write(system / "applications/foo.desktop", desktop("Foo System", "/usr/bin/foo"));  // hidden
        write(system / "applications/org.example.Music.desktop",
              desktop("Foo Music", "/usr/bin/foomusic", "Name[zh_CN]=音乐\n"));
        // A subfolder becomes part of the id, so kde/bar.desktop is "kde-bar", and the spaces
        // around the name are trimmed.
        write(system / "applications/kde/bar.desktop", desktop(" BAR ", "bar"));
        write(system / "applications/hidden.desktop", desktop("Hidden", "hidden", "NoDisplay=true\n"));
        write(system / "applications/readme.txt", "not an entry");
        // The last stanza ends without a blank line and must still count. The package "bar" has
        // only its configuration files left, so its 9.0 is not reported. For org.example.Music
        // both "foomusic", after the executable, and "music", after the end of the id, are
        // installed; the scan is expected to choose "music" and 0.1.
        write(dir / "dpkg/status",
              "Package: foo\nStatus: install ok installed\nVersion: 1:1.10-2\nDescription: x\n more\n\n"
              "Package: foomusic\nStatus: install ok installed\nVersion: 2.0~beta1\n\n"
              "Package: bar\nStatus: deinstall ok config-files\nVersion: 9.0\n\n"
              "Package: music\nStatus: install ok installed\nVersion: 0.1\n");
        // The order is the priority between equal ids. The "missing" folder is never created, and
        // the scan has to pass over it without failing.
        sources.dataDirs = {user, system, dir / "missing"};
        sources.dpkgStatus = dir / "dpkg/status";
    }
};

TEST(InstalledApplicationScan, ReadsEntriesAndPackageVersions) {
    Fixture f;
    const auto apps = scanInstalledApplications(f.sources);
    // The fields are id, name, Chinese name, package and version. The NoDisplay entry and the text
    // file must be absent, as the comparison covers the full list.
    const std::vector<DesktopApplication> expected = {
        {"foo", "Foo", "", "foo", "1:1.10-2"},
        {"kde-bar", "BAR", "", "", ""},  // its package is not installed any more
        {"org.example.Music", "Foo Music", "音乐", "music", "0.1"},
    };
    EXPECT_EQ(apps, expected);
}

// One text fills both name fields, so these cases do not tell which of the two was matched. With
// an empty bundleId the match has to come from the names.
SoftWareModel entry(const std::string& installName, const std::string& version,
                    const std::string& bundleId = "") {
    SoftWareModel m;
    m.softwareName = installName;
    m.softwareInstallName = installName;
    m.softwareVersion = version;
    m.bundleId = bundleId;
    return m;
}

TEST(InstalledApplicationScan, MarksTheCatalogue) {
    const std::vector<DesktopApplication> apps = {
        {"foo", "Foo", "", "foo", "1:1.10-2"},
        {"org.example.Music", "Foo Music", "音乐", "music", "2.0~beta1"},
        {"qq", "QQ", "", "qq", ""},
    };
    struct Case {
        const char* what;
        SoftWareModel e;
        bool installed;
        bool latest;
    };
    // An entry that is not installed is still expected to be marked as latest; the flag drops only
    // when an installed version is older or unknown. For "foo" at 1:1.10-2, a catalogue version of
    // 1:1.9 is older because 10 is compared with 9 as a number, while 2:0.1 is newer by its epoch
    // alone.
    const Case cases[] = {
        {"same name, folded and trimmed", entry("  foo ", "1:1.10-2"), true, true},
        {"installed newer", entry("FOO", "1:1.9"), true, true},
        {"installed older: epoch", entry("Foo", "2:0.1"), true, false},
        {"installed older: 1.10 before 1.11", entry("Foo", "1:1.11"), true, false},
        {"same desktop id", entry("org.example.Music", "2.0~beta1"), true, true},
        {"tilde sorts before the release", entry("org.example.Music", "2.0"), true, false},
        {"Chinese name", entry("音乐", "2.0~beta1"), true, true},
        {"contained name is no match", entry("Foo Mus", "1"), false, true},
        {"containing name is no match", entry("QQ音乐", "1"), false, true},
        {"no version known is not latest", entry("QQ", "1"), true, false},
        {"nothing installed", entry("Other", "1"), false, true},
    };
    for (const auto& c : cases) {
        const auto result = markCatalogue({c.e}, apps);
        ASSERT_EQ(result.catalogue.size(), 1u);
        EXPECT_EQ(result.catalogue[0].isInstall, c.installed) << c.what;
        EXPECT_EQ(result.catalogue[0].isLatestVersion, c.latest) << c.what;
        EXPECT_EQ(result.installed.size(), c.installed ? 1u : 0u) << c.what;
    }
}

TEST(InstalledApplicationScan, IdBeatsAnEarlierNameAndCopiesCarryFinalFlags) {
    const std::vector<DesktopApplication> apps = {
        {"org.example.Music", "Foo", "", "music", "1.0"},
        {"foo", "Foo", "", "foo", "0.5"},
    };
    // The first entry shares the name "Foo"; the second names the first application's id.
    const auto result =
        markCatalogue({entry("Foo", "1.0"), entry("Music", "1.0", "org.example.Music")}, apps);
    // Both applications are called "Foo", but the first one is claimed by the bundleId of the
    // second entry. That leaves the entry "Foo" with version 0.5, which is older than 1.0.
    // Matching names first would pair it with the 1.0 application and wrongly mark it as latest.
    EXPECT_EQ(result.catalogue[1].isInstall, true);
    EXPECT_EQ(result.catalogue[1].isLatestVersion, true);
    EXPECT_EQ(result.catalogue[0].isInstall, true);
    EXPECT_EQ(result.catalogue[0].isLatestVersion, false);  // "foo" 0.5 is older
    ASSERT_EQ(result.installed.size(), 2u);
    // The installed list does not follow the catalogue: the entry matched by id comes first here.
    // Comparing whole models would also fail if the copies were taken before the flags were set.
    EXPECT_EQ(result.installed[1], result.catalogue[0]);
    EXPECT_EQ(result.installed[0], result.catalogue[1]);
}

// Everything up to the last slash or backslash goes, then quotes, control characters and leading
// dots, while inner spaces stay. If nothing is left, as with ".." or "sub/", the name becomes
// "download".
TEST(DownloadNames, StayAFileNameInsideTheFolder) {
    const std::pair<std::string, std::string> cases[] = {
        {"setup.deb", "setup.deb"},
        {"../../etc/passwd", "passwd"},
        {"/etc/shadow", "shadow"},
        {"..\\..\\x.exe", "x.exe"},
        {"it's \"good\".deb", "its good.deb"},
        {"..", "download"},
        {"", "download"},
        {".hidden", "hidden"},
        {"a\nb\x01.deb", "ab.deb"},
        {"sub/", "download"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitizeDownloadName(in), out) << in;

    test::TempDir dir;
    EXPECT_EQ(uniqueDownloadPath(dir.path(), "a.deb"), dir / "a.deb");
    write(dir / "a.deb", "x");
    fs::create_symlink(dir / "nowhere", dir / "a (2).deb");  // a dangling link is taken too
    // A check that follows links, as fs::exists does, would see no file behind "a (2).deb" and
    // offer that name, and writing there would then create the link's target. The link itself has
    // to count as taken.
    EXPECT_EQ(uniqueDownloadPath(dir.path(), "a.deb"), dir / "a (3).deb");
    write(dir / "b.tar.gz", "x");
    // The number goes before the whole ".tar.gz", not just before the last extension.
    EXPECT_EQ(uniqueDownloadPath(dir.path(), "b.tar.gz"), dir / "b (2).tar.gz");
}

// The extended filename* wins over the plain filename and is percent-decoded as UTF-8. For an
// address the query and fragment must go before the last slash is looked for: in
// "app%201.deb?x=/y#z" that slash would otherwise sit inside the query and give "y#z".
TEST(DownloadNames, SuggestedByTheAnswerOrTheAddress) {
    EXPECT_EQ(nameFromContentDisposition("attachment; filename=\"a b.deb\""), "a b.deb");
    EXPECT_EQ(nameFromContentDisposition("attachment; filename=plain.deb; size=3"), "plain.deb");
    EXPECT_EQ(nameFromContentDisposition("attachment; filename=\"x.deb\"; filename*=UTF-8''%E4%B8%AD.deb"),
              "中.deb");
    EXPECT_EQ(nameFromContentDisposition("inline"), "");
    EXPECT_EQ(nameFromAddress("https://h/files/app%201.deb?x=/y#z"), "app 1.deb");
    EXPECT_EQ(nameFromAddress("https://h/"), "");
    EXPECT_EQ(nameFromAddress("https://h/a/b/"), "b");
}

}  // namespace
}  // namespace zelqa
