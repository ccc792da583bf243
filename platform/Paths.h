// Where the program finds its bundled resources and keeps the user's files.
#pragma once

#include <filesystem>
#include <string>

namespace zelqa {

struct Paths {
    // $ZELQA_RESOURCES, else the installed folder (<sysconfdir>/zelqa: /etc/zelqa for the
    // package) when it exists, else the build tree's resources/.
    static std::filesystem::path resources();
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
};

}  // namespace zelqa
