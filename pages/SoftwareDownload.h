// Downloading an installer for the software store: HTTPS only, the server's certificate
// verified, a 2xx answer of its full length, written to a temporary file in the download folder
// and renamed to a safe name of its own there once complete (and, when the catalogue gives one,
// checked against its SHA-256). A failure leaves no file. The transfer runs on a thread the
// download owns and joins; progress and the end are reported from that thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zelqa {

// A file name for the download folder from what the server or the address suggests: the last
// "/"- or "\"-separated part, control characters and quotes dropped, no leading dots or spaces;
// "download" when nothing is left. Never a path.
std::string sanitizeDownloadName(const std::string& suggested);

// `name` in `folder` when no such entry exists, else "stem (2).ext", "stem (3).ext", …
std::filesystem::path uniqueDownloadPath(const std::filesystem::path& folder, const std::string& name);

// The file name suggested by a Content-Disposition header value (filename*=UTF-8''… before
// filename=…); empty when it names none.
std::string nameFromContentDisposition(const std::string& header);

// The last non-empty "/"-separated part of the address's path, percent-decoded; empty when none.
std::string nameFromAddress(const std::string& address);

// $XDG_DOWNLOAD_DIR, else ~/Downloads.
std::filesystem::path userDownloadFolder();

struct DownloadRequest {
    std::string address;
    std::filesystem::path folder;
    std::string sha256;  // lower- or upper-case hex; empty: not checked
    std::string caFile;  // extra trust anchors (tests); empty: the system's store
};

struct DownloadResult {
    bool ok = false;
    std::filesystem::path file;  // the file written (ok only)
    std::string error;           // for the log
};

class SoftwareDownload {
public:
    // received and total bytes (total 0 while unknown)
    using Progress = std::function<void(std::uint64_t, std::uint64_t)>;
    using Done = std::function<void(const DownloadResult&)>;

    SoftwareDownload(DownloadRequest request, Progress progress, Done done);
    // Cancels a transfer still running (its temporary file removed, `done` called with a failure)
    // and joins the thread.
    ~SoftwareDownload();
    SoftwareDownload(const SoftwareDownload&) = delete;
    SoftwareDownload& operator=(const SoftwareDownload&) = delete;

    void start();
    // The transfer holds still until resume(); the connection stays open.
    void pause();
    void resume();
    bool finished() const { return finished_; }

private:
    void run();
    bool waitWhilePaused();
    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
    static int onProgress(void* self, std::int64_t total, std::int64_t now, std::int64_t, std::int64_t);

    DownloadRequest request_;
    Progress progress_;
    Done done_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool paused_ = false;
    bool cancelled_ = false;
    std::atomic<bool> finished_{false};
    // transfer thread only
    int fd_ = -1;
    bool writeFailed_ = false;
    std::string disposition_;
    std::uint64_t written_ = 0;
};

}  // namespace zelqa
