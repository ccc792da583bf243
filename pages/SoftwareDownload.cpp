/*
 * Fetches one file over HTTPS with libcurl on a thread of its own and moves it under a free name
 * into the download folder. start() launches run(), which blocks in curl_easy_perform() while the
 * static callbacks collect the suggested name, write the body and report progress. pause(),
 * resume() and the destructor steer that thread through two flags guarded by m_. Once the transfer
 * has passed its checks, the naming helpers turn the header or the final address into a file name.
 */
#include "pages/SoftwareDownload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "core/AsciiText.h"

namespace zelqa {

namespace fs = std::filesystem;

namespace {

std::string percentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A % without two hex digits after it is copied as it stands, so "100%" stays and "a%20b"
        // becomes "a b". The checks also keep std::stoi from throwing.
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// hex() finalises the context, so it may be called once, after the last update().
struct Sha256 {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
    void update(const char* d, size_t n) { EVP_DigestUpdate(ctx.get(), d, n); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx.get(), md, &len);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < len; ++i) {
            out += digits[md[i] >> 4];
            out += digits[md[i] & 15];
        }
        return out;
    }
};

}  // namespace

std::string sanitizeDownloadName(const std::string& suggested) {
    std::string name = suggested;
    // Separators can still turn up here: nameFromAddress() splits the path first and decodes
    // afterwards, so %2F becomes a slash only then.
    if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name = name.substr(cut + 1);
    std::string clean;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '`') continue;
        clean += c;
    }
    const auto first = clean.find_first_not_of(". ");
    clean = first == std::string::npos ? std::string() : clean.substr(first);
    while (!clean.empty() && (clean.back() == ' ' || clean.back() == '.')) clean.pop_back();
    // Keeps the last 200 bytes rather than the first, so the extension survives.
    if (clean.size() > 200) clean = clean.substr(clean.size() - 200);
    return clean.empty() ? std::string("download") : clean;
}

fs::path uniqueDownloadPath(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    fs::path candidate = folder / name;
    // symlink_status() does not follow links, so a dangling link counts as a taken name too.
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    const fs::path p(name);
    // "app.tar.gz" keeps ".tar.gz" together.
    std::string stem = p.stem().string(), ext = p.extension().string();
    // For app.tar.gz the stem is app.tar and the extension .gz; .tar moves over, and the second
    // file becomes "app (2).tar.gz".
    if (fs::path(stem).extension() == ".tar") {
        ext = ".tar" + ext;
        stem = fs::path(stem).stem().string();
    }
    for (int n = 2;; ++n) {
        candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
}

std::string nameFromContentDisposition(const std::string& header) {
    // Searched in the lower-cased copy but cut from the original: positions are the same in both,
    // and the name keeps its case.
    const std::string low = asciiLower(header);
    if (auto at = low.find("filename*="); at != std::string::npos) {
        std::string v = header.substr(at + 10);
        v = v.substr(0, v.find(';'));
        // The charset before the two quotes is ignored. Without the quotes, the plain filename= is
        // tried instead.
        if (auto q = v.find("''"); q != std::string::npos) return percentDecode(v.substr(q + 2));
    }
    auto at = low.find("filename=");
    // A match must begin a parameter; one inside a longer word, such as xfilename=, is passed
    // over.
    while (at != std::string::npos && at > 0 && low[at - 1] != ' ' && low[at - 1] != ';')
        at = low.find("filename=", at + 1);
    if (at == std::string::npos) return {};
    std::string v = header.substr(at + 9);
    if (!v.empty() && v[0] == '"') {
        std::string out;
        for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    v = v.substr(0, v.find(';'));
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
    return v;
}

std::string nameFromAddress(const std::string& address) {
    std::string path = address;
    if (auto scheme = path.find("://"); scheme != std::string::npos) {
        path = path.substr(scheme + 3);
        const auto slash = path.find('/');
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') path.pop_back();
    const auto cut = path.rfind('/');
    return percentDecode(cut == std::string::npos ? path : path.substr(cut + 1));
}

fs::path userDownloadFolder() {
    if (const char* d = std::getenv("XDG_DOWNLOAD_DIR"); d && *d) return d;
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/tmp") / "Downloads";
}

SoftwareDownload::SoftwareDownload(DownloadRequest request, Progress progress, Done done)
    : request_(std::move(request)), progress_(std::move(progress)), done_(std::move(done)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

SoftwareDownload::~SoftwareDownload() {
    {
        // Set under the mutex so that waitWhilePaused() cannot miss the wake-up between testing
        // its condition and going to sleep. The progress and done callbacks run on the thread
        // joined here, so they must not destroy this object: a thread cannot join itself.
        std::lock_guard lock(m_);
        cancelled_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SoftwareDownload::start() {
    // The thread stays joinable until the destructor, so an object runs one transfer and later
    // calls do nothing.
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void SoftwareDownload::pause() {
    std::lock_guard lock(m_);
    paused_ = true;
}

void SoftwareDownload::resume() {
    {
        std::lock_guard lock(m_);
        paused_ = false;
    }
    cv_.notify_all();
}

// Called from onData(), so waiting here holds up the transfer thread and curl reads no further.
// Cancelling ends the wait as well, which lets a paused download be destroyed; false means stop.
bool SoftwareDownload::waitWhilePaused() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return !paused_ || cancelled_; });
    return !cancelled_;
}

std::size_t SoftwareDownload::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* d = static_cast<SoftwareDownload*>(self);
    const std::string line(data, size * count);
    // Without the reset, a name given by a redirecting answer would be used for the final file.
    if (line.rfind("HTTP/", 0) == 0) d->disposition_.clear();  // a new answer (after a redirect)
    if (asciiLower(line).rfind("content-disposition:", 0) == 0) {
        std::string v = line.substr(20);
        while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
        d->disposition_ = v;
    }
    return size * count;
}

std::size_t SoftwareDownload::onData(char* data, std::size_t size, std::size_t count, void* self) {
    auto* d = static_cast<SoftwareDownload*>(self);
    const size_t n = size * count;
    // Returning 0 for a non-empty block makes curl end the transfer with a write error.
    if (!d->waitWhilePaused()) return 0;
    size_t done = 0;
    while (done < n) {
        // write() may take only part of the block, so the loop goes on from the bytes already
        // written.
        const ssize_t w = ::write(d->fd_, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            d->writeFailed_ = true;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    d->written_ += n;
    return n;
}

int SoftwareDownload::onProgress(void* self, std::int64_t total, std::int64_t now, std::int64_t,
                                 std::int64_t) {
    auto* d = static_cast<SoftwareDownload*>(self);
    {
        // The lock is released before progress_ runs, so that callback may call pause() or
        // resume(). A non-zero return makes curl abort.
        std::lock_guard lock(d->m_);
        if (d->cancelled_) return 1;
    }
    if (d->progress_ && now > 0)
        d->progress_(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(total > 0 ? total : 0));
    return 0;
}

void SoftwareDownload::run() {
    DownloadResult result;
    // Each way out of run() goes through here. finished_ is set before done_ is called, so the
    // callback already sees finished() true; result.ok stays false unless the rename succeeded.
    auto finish = [&](std::string error) {
        result.error = std::move(error);
        finished_ = true;
        if (done_) done_(result);
    };
    std::error_code ec;
    fs::create_directories(request_.folder, ec);
    // The temporary file is ours alone: a new name, never through a symbolic link.
    std::string tmpl = (request_.folder / ".zelqa-download-XXXXXX").string();
    // mkostemp() fills in the X's of tmpl, so temp is taken afterwards. The file lies in the
    // target folder, which keeps the final rename on one file system.
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) return finish("cannot create a file in " + request_.folder.string());
    const fs::path temp = tmpl;
    auto discard = [&] {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        fs::remove(temp, ec);
    };

    CURL* curl = curl_easy_init();
    if (!curl) {
        discard();
        return finish("cannot create a request");
    }
    curl_easy_setopt(curl, CURLOPT_URL, request_.address.c_str());
    // First address and redirects are limited separately; without the second option the limit
    // would not be spelled out for redirects.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request_.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &SoftwareDownload::onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &SoftwareDownload::onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &SoftwareDownload::onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    // Progress calls are off by default; without this onProgress() would not run and could not
    // cancel the transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);  // a 4xx/5xx answer is not written

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    // The string belongs to the curl handle, so it is copied before the clean-up. It is the
    // address after redirects.
    const std::string finalAddress = effective ? effective : request_.address;
    curl_easy_cleanup(curl);

    std::string error;
    // The first check that fails names the error. length is -1 when the server gives none, and the
    // size comparison is then skipped.
    if (code != CURLE_OK)
        error = std::string("transfer failed: ") + curl_easy_strerror(code);
    else if (status < 200 || status > 299)
        error = "HTTP status " + std::to_string(status);
    else if (writeFailed_)
        error = "cannot write the file";
    else if (written_ == 0)
        error = "empty file";
    else if (length >= 0 && static_cast<std::uint64_t>(length) != written_)
        error = "incomplete file";
    // Brings the data to disk before the file gets its final name, and catches write errors
    // reported late.
    if (error.empty() && ::fsync(fd_) != 0) error = "cannot write the file";
    if (error.empty() && !request_.sha256.empty()) {
        // Hashed from the disk, so what is checked is what stays.
        Sha256 hash;
        char buf[65536];
        ::lseek(fd_, 0, SEEK_SET);
        ssize_t r;
        while ((r = ::read(fd_, buf, sizeof buf)) > 0) hash.update(buf, static_cast<size_t>(r));
        if (hash.hex() != asciiLower(request_.sha256)) error = "SHA-256 mismatch";
    }
    if (!error.empty()) {
        discard();
        return finish(error);
    }
    ::close(fd_);
    fd_ = -1;
    std::string suggested = nameFromContentDisposition(disposition_);
    if (suggested.empty()) suggested = nameFromAddress(finalAddress);
    const std::string name = sanitizeDownloadName(suggested);
    // Never replaces an entry: a name taken meanwhile moves on to the next free one.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The search and the rename are separate steps, so another program can take the name in
        // between. The rename then fails with EEXIST and the next round searches again; a
        // different error ends the loop.
        const fs::path target = uniqueDownloadPath(request_.folder, name);
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            result.ok = true;
            result.file = target;
            return finish({});
        }
        if (errno != EEXIST) break;
    }
    fs::remove(temp, ec);
    finish("cannot name the file");
}

}  // namespace zelqa
