/*
 * Creates owner-only folders, tightens permissions, and reads or replaces whole files with POSIX
 * calls, turning a failed call's errno into the returned or passed-in error code. Replacement runs
 * in a fixed order: temporary file, write, sync, optional callback, rename, folder sync. Both
 * readers pass an open descriptor to one loop that enforces the size bound.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/LastError.h"

namespace zelqa {

namespace {

// Makes the rename itself durable; a folder that cannot be synced loses nothing but durability.
void syncFolder(const std::filesystem::path& dir) {
    // A bare file name such as "a.json" has an empty parent path, which stands for the current
    // directory.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    static_cast<void>(::fsync(fd));
    ::close(fd);
}

}  // namespace

std::error_code createPrivateDirectories(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    std::vector<std::filesystem::path> missing;
    // Climbs to the nearest existing ancestor. With only /a present, /a/b/c collects /a/b/c then
    // /a/b, and the reversed loop below creates /a/b first.
    for (auto p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
            break;
        }
        if (errno != ENOENT) return lastError();
        missing.push_back(p);
        // The root is its own parent, so the climb would not end there by itself.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may create the folder after the stat, and
        // because "a/b/" is collected both as "a/b/" and "a/b".
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return lastError();
    }
    return {};
}

std::error_code restrictToOwner(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? std::error_code() : lastError();
    // Mode 0640 & 077 leaves 040, so it is tightened; 0600 leaves 0 and stays untouched.
    if ((st.st_mode & 077) == 0) return {};
    if (::chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) return lastError();
    return {};
}

std::error_code writeFileAtomically(const std::filesystem::path& file, std::string_view data, mode_t mode,
                                    const std::function<std::error_code()>& beforeReplace) {
    std::string tmpl = file.string() + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return lastError();
    const std::filesystem::path tmp = tmpl;
    // The argument is evaluated before the body runs, so close and unlink cannot overwrite the
    // errno being reported.
    auto fail = [&](std::error_code ec) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return ec;
    };
    // Sets the exact mode, which the umask does not filter here.
    if (::fchmod(fd, mode) != 0) return fail(lastError());
    for (std::size_t done = 0; done < data.size();) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(lastError());
        }
        // A write may take fewer bytes than asked; the next one continues from this offset.
        done += static_cast<std::size_t>(n);
    }
    // Must precede the rename, or a crash could leave the final name on incomplete data.
    if (::fsync(fd) != 0) return fail(lastError());
    const int closed = ::close(fd);
    // Keeps fail from closing a descriptor number that another thread may already have reused.
    fd = -1;
    if (closed != 0) return fail(lastError());
    if (beforeReplace) {
        if (auto ec = beforeReplace()) return fail(ec);
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(lastError());
    syncFolder(file.parent_path());
    return {};
}

namespace {

// Reads `fd` to its end, keeping at most `maxBytes`: more is an error (file_too_large).
std::string readDescriptor(int fd, std::size_t maxBytes, std::error_code& ec) {
    std::string out;
    char buf[65536];
    for (;;) {
        // Cannot underflow, as out never exceeds maxBytes. With a bound of 10 and 8 bytes kept,
        // room is 2 and 3 are requested: getting 3 means too large.
        const std::size_t room = maxBytes - out.size();
        // One byte beyond the bound tells a file that is too large from one that just fits.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, room + 1));
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = lastError();
            return {};
        }
        if (n == 0) return out;
        if (static_cast<std::size_t>(n) > room) {
            ec = std::make_error_code(std::errc::file_too_large);
            return {};
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string readWholeFile(const std::filesystem::path& file, std::error_code& ec) {
    ec.clear();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ec = lastError();
        return {};
    }
    std::string out = readDescriptor(fd, std::string().max_size(), ec);
    ::close(fd);
    return out;
}

std::string readRegularFile(const std::filesystem::path& file, std::error_code& ec, std::size_t maxBytes,
                            struct stat* status) {
    // A stale error from the caller would otherwise make the check after the read discard good
    // data.
    ec.clear();
    // Without waiting: opening a FIFO for reading would otherwise block until a writer came.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        ec = lastError();
        return {};
    }
    struct stat st {};
    std::string out;
    if (::fstat(fd, &st) != 0)
        ec = lastError();
    else if (!S_ISREG(st.st_mode))
        ec = std::make_error_code(std::errc::invalid_argument);
    else
        out = readDescriptor(fd, maxBytes, ec);  // the file that was checked, and no other
    ::close(fd);
    if (ec) return {};
    if (status) *status = st;
    return out;
}

}  // namespace zelqa
