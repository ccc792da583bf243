// Library folder certificate files.
#include "controller/CertificateFiles.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>

#include "core/VemLogManager.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/SystemLog.h"

namespace zelqa {

namespace fs = std::filesystem;

namespace {

// Counts a file whose size cannot be read as missing: file_size then sets ec, which is tested
// last, after both calls had their chance to set it.
bool missingOrEmpty(const fs::path& file) {
    std::error_code ec;
    return !fs::exists(file, ec) || fs::file_size(file, ec) == 0 || ec;
}

// Writes `data` to `file` (0600, through a temporary file); logs and returns false on failure.
bool writePrivate(const fs::path& file, const std::string& data) {
    std::error_code ec = createPrivateDirectories(file.parent_path());
    if (!ec) ec = writeFileAtomically(file, data, 0600);
    if (ec) {
        ZLOG(ERROR, "error:" + ec.message());
        return false;
    }
    return true;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// Reads the first PEM certificate of the file; null both when the file cannot be opened and when
// it holds no readable certificate.
std::unique_ptr<X509, X509Free> loadCertificate(const fs::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return std::unique_ptr<X509, X509Free>(x);
}

// Takes the first common name of the subject as UTF-8; empty when there is none or it cannot be
// converted.
std::string commonName(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (i < 0) return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    // ASN1_STRING_to_UTF8 allocates the buffer, so it is freed here once its bytes are copied.
    OPENSSL_free(utf8);
    return out;
}

}  // namespace

int copyLocalCrtToLibraryPath(const std::vector<fs::path>& filePath) {
    if (filePath.empty()) return -1;
    const fs::path& library = filePath.front();
    const fs::path bundle = Paths::resources();
    struct Step {
        const char* resource;
        std::vector<const char*> targets;
        const char* missingLog;
    };
    const Step steps[] = {
        {"gatewayca.crt", {"gatewayca.crt"}, "获取crt路径"},
        {"client.crt", {"client.crt", "client2.crt"}, "获取client路径"},
        {"client.key", {"client.key", "client2.key"}, "获取client key路径"},
        {"controllerca.crt", {"controllerca.crt"}, "获取ctlCA路径"},
    };
    // Each source is read once and written to its targets in turn, and the first failure ends the
    // run. With client.crt present and client2.crt empty, only client2.crt is written from the
    // bundle's client.crt.
    for (const Step& step : steps) {
        const fs::path source = bundle / step.resource;
        std::error_code ec;
        if (!fs::exists(source, ec)) {
            ZLOG(WARN, step.missingLog);
            return -1;
        }
        const std::string bytes = readWholeFile(source, ec);
        if (ec) {
            ZLOG(ERROR, "error:" + ec.message());
            return -1;
        }
        for (const char* target : step.targets) {
            const fs::path file = library / target;
            if (!missingOrEmpty(file)) continue;
            if (!writePrivate(file, bytes)) return -1;
        }
    }
    return 0;
}

int verifyClientCrtValidity(const std::vector<fs::path>& filePath, const fs::path& clientPath) {
    auto cert = loadCertificate(clientPath);
    if (!cert) {
        ZLOG(DEBUG, "clientPath is invalid");
        return copyLocalCrtToLibraryPath(filePath);
    }
    std::tm notAfter{};
    // Both sides are UTC seconds, which is why timegm and not mktime converts the date. A date
    // that cannot be parsed goes on as expired.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &notAfter) == 1 &&
        timegm(&notAfter) >= std::time(nullptr))
        return 0;

    std::vector<std::string> pieces;
    const std::string cn = commonName(cert.get());
    // Splits at "/" and drops empty pieces: "a/b//c" gives a, b and c, enough for the replacement,
    // while "a//b" gives two and ends in -1. The "<=" lets start equal the size once after a
    // trailing slash; that empty piece is dropped too.
    for (std::size_t start = 0; start <= cn.size();) {
        const std::size_t slash = std::min(cn.find('/', start), cn.size());
        if (slash > start) pieces.push_back(cn.substr(start, slash - start));
        start = slash + 1;
    }
    if (pieces.size() < 3) {
        ZLOG(DEBUG, "subStirngs invalid");
        return -1;
    }
    if (filePath.empty()) return -1;
    const fs::path bundle = Paths::resources();
    // The certificate goes to the path that was checked, the key to the first folder, so
    // clientPath has to be that folder's client2.crt for the two to form a pair.
    const struct {
        const char* resource;
        fs::path target;
        const char* missingLog;
    } copies[] = {
        {"client.crt", clientPath, " 获取client路径"},
        {"client.key", filePath.front() / "client2.key", " 获取client key路径"},
    };
    for (const auto& c : copies) {
        std::error_code ec;
        const fs::path source = bundle / c.resource;
        if (!fs::exists(source, ec)) {
            ZLOG_PLAIN(c.missingLog);
            return -2;
        }
        const std::string bytes = readWholeFile(source, ec);
        if (ec) {
            ZLOG(ERROR, "error:" + ec.message());
            return -1;
        }
        if (!writePrivate(c.target, bytes)) return -1;
    }
    return 0;
}

bool storeIssuedClientPair(const std::vector<fs::path>& filePath, const std::string& crt,
                           const std::string& key) {
    if (filePath.empty()) return false;
    const fs::path& library = filePath.front();
    const fs::path crtFile = library / "client2.crt";
    const fs::path keyFile = library / "client2.key";
    // Staged beside their targets, so each rename stays within one folder and replaces the stored
    // file in a single step.
    const fs::path crtStaged = library / "client2.crt.issued";
    const fs::path keyStaged = library / "client2.key.issued";
    std::error_code ec;
    if (!writePrivate(crtStaged, crt) || !writePrivate(keyStaged, key)) {
        // Either staged file may not exist yet; removing a missing file is no error.
        fs::remove(crtStaged, ec);
        fs::remove(keyStaged, ec);
        return false;
    }
    fs::rename(keyStaged, keyFile, ec);
    if (!ec) fs::rename(crtStaged, crtFile, ec);
    if (ec) {
        ZLOG(ERROR, "error:" + ec.message());
        std::error_code ignored;
        fs::remove(crtStaged, ignored);
        fs::remove(keyStaged, ignored);
        return false;
    }
    return true;
}

}  // namespace zelqa
