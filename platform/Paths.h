// Where the program finds its bundled resources and keeps the user's files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelqa {

struct Paths {
    // $ZELQA_RESOURCES, else ownResources().
    static std::filesystem::path resources();
    // Where the program's own files are, whatever $ZELQA_RESOURCES names (an organisation's
    // folder holds its deployment and PKI files, not the program's): the installed folder
    // (<sysconfdir>/zelqa: /etc/zelqa for the package) when it exists, else the source tree's
    // resources/.
    static std::filesystem::path ownResources();
    // Tests: ownResources() gives `folder` instead; none: as above.
    static void setOwnResourcesForTesting(std::optional<std::filesystem::path> folder);
    // The file `name` of the program's own: resources()'s when it holds one, else ownResources()'s.
    static std::filesystem::path ownFile(const std::string& name);
    // $XDG_DATA_HOME/zelqa (else ~/.local/share/zelqa), created with mode 0700 when missing.
    static std::filesystem::path library();
    // $XDG_CONFIG_HOME/zelqa (else ~/.config/zelqa), where the user's settings live; named only,
    // not created.
    static std::filesystem::path config();
    // A text that changes whenever resources() or library() would name another folder, made
    // without touching the disk (for caches of what those folders hold).
    static std::string folderKey();
    // deployment.json in the resources folder.
    static std::filesystem::path deploymentFile();

    // Points XDG_DATA_HOME or XDG_CONFIG_HOME (`variable`) at `folder` for this process and the
    // programs it starts, so that library() and config() name folders of a run's own. The user's
    // own value is noted first (once: a later call keeps the first note).
    static void pointFolder(const char* variable, const std::filesystem::path& folder);
    // The user's own configuration folder: config() as it was before pointFolder changed
    // XDG_CONFIG_HOME, else config(). Named only, not created.
    static std::filesystem::path usersConfig();
    // The environment of the user's own session, for programs that act on the user's desktop (its
    // settings store reads its database from the user's folders): this process's environment with
    // the user's own values of what pointFolder changed, and PATH fixed (environmentWithFixedPath).
    static std::vector<std::string> usersEnvironment();
};

}  // namespace zelqa
