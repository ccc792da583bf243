// Applies the proxy auto-configuration address to the desktop, where the data plane serves the
// PAC file. On Linux this is GNOME's proxy setting (org.gnome.system.proxy), changed with the
// `gsettings` tool run from an argument vector in the user's own environment
// (Paths::usersEnvironment(): the desktop's settings store reads its database from the user's
// folders, whatever folders a run points XDG_CONFIG_HOME and XDG_DATA_HOME at for its own
// defaults); no helper program is installed and nothing runs with raised rights. Desktops without
// `gsettings` are logged as unavailable and left alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelqa {

class PacConfigHelp {
public:
    static constexpr const char* kPacUrl = "http://127.0.0.1:8090/proxy.pac";

    // Nothing to install on Linux; logs whether the desktop's proxy setting can be changed.
    static void installBrevant();

    // startBrevant with kPacUrl.
    static bool startPacProxy();

    // Sets the automatic proxy: mode 'auto' with the first argument as the configuration URL. The
    // URL must be http or https without blanks or control characters; otherwise nothing changes.
    // True once the desktop has taken it: a fresh read gives both keys as written (a store that
    // keeps no write still gives the user's own, 'auto' among them).
    static bool startBrevant(const std::vector<std::string>& arguments);

    // Turns the automatic proxy off again: mode 'none' and the configuration URL reset. False when
    // the desktop did not take it.
    static bool stopPacProxy();

    // The desktop's proxy mode and configuration URL, as gsettings prints them (GVariant text,
    // "'manual'" for instance), so that they can be put back exactly.
    struct Setting {
        std::string mode;
        std::string autoconfigUrl;
        bool operator==(const Setting&) const = default;
    };
    // The setting as it is now; absent when it cannot be read.
    static std::optional<Setting> currentSetting();
    // Puts the user's setting `saved` (what currentSetting() read before the desktop was pointed at
    // the script `ours`, or the copy kept on disk) back, key by key: a key that still holds what
    // Zelqa wrote (the address `ours`, or kPacUrl that an earlier run left; the mode 'auto') gets
    // the user's value back, and a key the user changed meanwhile keeps the user's value. A desktop
    // that cannot be read gets both keys back. Our own address never goes back: a saved address
    // that is ours (left behind by a run that did not stop cleanly) goes back as the empty address,
    // its mode 'auto' as 'none'; so does a saved setting that is not a proxy setting (a mode other
    // than 'none', 'manual' and 'auto', or an address that is not a string as gsettings prints
    // one, or longer than any address). Otherwise the user's values go back exactly as they were,
    // whatever the scheme of the address. A mode other than 'auto' goes back before the address,
    // so that a write the desktop refuses half-way never leaves an automatic proxy the user did
    // not have (on the user's old address, or on none); the mode 'auto' goes back after it. True
    // once nothing of ours is left (the address key names neither of our addresses, and the mode
    // is as written); false when the desktop did not take it.
    static bool putBack(const Setting& saved, const std::string& ours);

    // The user's setting is also kept on disk while the desktop points at kPacUrl, so that a run
    // killed before it could put it back leaves it to the next start. The file: desktop-proxy.json
    // in the user's own configuration folder (Paths::usersConfig()), with the keys' names and texts
    // as gsettings prints them. While a process keeps a setting there it holds an advisory lock
    // (desktop-proxy.lock beside it), which its end releases however it ends. A file, lock or folder
    // there that is not the running user's is refused, and nothing is made inside another user's
    // folder.
    static std::filesystem::path keptSettingFile();
    // Takes the lock and writes `setting`, the desktop's setting as read, to the file (0600 in a
    // 0700 folder, temporary file, flushed to the disk, and rename). A copy already there, whose
    // lock no running process holds, was left by a run that ended without putting it back (killed
    // while another Zelqa held the copy, or while the desktop could not be read or written), and
    // the desktop may still hold that run's address: the copy is the user's setting then, key by
    // key as putBack decides (a key of `setting` that still holds what that run wrote takes the
    // copy's value; one the user changed since stays), and that is what is written and kept;
    // keptSetting() gives it. False, leaving the file as it was (logged: why), when it cannot be
    // written (a full disk, a folder that is not the user's), when another running process keeps
    // its own there, or when this process already keeps one (the user's, written first). Nothing
    // may change the desktop until it has answered true.
    static bool keepSetting(const Setting& setting);
    // The setting this process keeps (keepSetting, until forgetKeptSetting); absent when none.
    static std::optional<Setting> keptSetting();
    // Removes the file this process kept and releases the lock; nothing when it keeps none.
    static void forgetKeptSetting();
    // At start, before anything changes the desktop, and only while no running process holds the
    // lock: a setting left kept by a run that ended without putting it back is put back key by key
    // (putBack with kPacUrl); without one (none, or a file that holds no proxy setting), a desktop
    // whose address is still kPacUrl gets the empty address and, while its mode is 'auto', the
    // automatic proxy turned off, as nobody serves the script. The file is then removed, except
    // when the desktop cannot be read or did not take the setting (a later start tries again).
    static void restoreLeftBehindSetting();

    // The copy on disk as a run beside this one sees it, quietly (a watch asks again and again):
    // none, held by a running process (this one too), or left by a run that ended without putting
    // it back (its lock is free), or unusable (its lock cannot be opened or is not the running
    // user's; logged).
    enum class LeftCopy { none, held, left, unusable };
    static LeftCopy leftCopy();

    // The gsettings program used (tests); absent: looked up on the fixed search path.
    static void setProgramForTesting(std::optional<std::filesystem::path> program);

    // True for the URLs startBrevant accepts.
    static bool isAcceptableUrl(const std::string& url);
};

}  // namespace zelqa
