/*
 * Makes a uniquely named folder and removes it again, and swaps an environment variable and puts
 * it back. Both do their undoing in the destructor, so it also happens when a test leaves its
 * scope early.
 */
#include "tests/support/TempDir.h"

#include <stdlib.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zelqa::test {

TempDir::TempDir(std::string_view prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's in place, which is why the template is a
    // writable string and becomes the path afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    dir = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have closed folders to provoke errors; open them again so everything can go.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    // A folder gets its permissions before the iterator moves on, so it is open by the time the
    // iterator goes into it.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Changing permissions follows links, so a linked folder outside this one would be changed
        // as well.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(dir, ec);
}

ScopedEnv::ScopedEnv(std::string variable, const char* value) : name(std::move(variable)) {
    // A variable that was unset stays none and is unset again later, while one set to empty text
    // is restored as empty.
    if (const char* old = std::getenv(name.c_str())) previous = old;
    if (value)
        ::setenv(name.c_str(), value, 1);
    else
        ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (previous)
        ::setenv(name.c_str(), previous->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

}  // namespace zelqa::test
