// A private temporary folder for one test, removed with everything in it when the object dies, and
// an environment variable set for the life of a scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelqa::test {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "zelqa-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return dir; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return dir / name; }

private:
    std::filesystem::path dir;
};

// Sets (or, with nullptr, unsets) an environment variable and restores it on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name;
    std::optional<std::string> previous;
};

}  // namespace zelqa::test
