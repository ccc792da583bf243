#include "dataplane/GatewayTlsMaterial.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "controller/GatewayControl.h"
#include "core/VemLogManager.h"
#include "platform/Paths.h"

namespace zelqa {

namespace fs = std::filesystem;

namespace {

// Gateway TLS material rarely changes: one loaded context is shared by every channel made from the
// same three files while none of them changes. Never destroyed: flows still closing on their lanes
// as the program ends may make channels after the statics have gone.
std::shared_ptr<GatewayTlsContext> cachedContext(const GatewayTlsContext::Files& files, std::string& failed) {
    static std::mutex& m = *new std::mutex;
    static auto& cache =
        *new std::map<std::string, std::pair<std::string, std::shared_ptr<GatewayTlsContext>>>;
    std::string stamp;
    for (const auto* p : {&files.rootCa, &files.clientCert, &files.clientKey}) {
        struct stat st {};
        if (::stat(p->c_str(), &st) != 0) st = {};
        stamp += std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                 std::to_string(st.st_size) + ";";
    }
    const std::string key =
        files.rootCa.string() + "|" + files.clientCert.string() + "|" + files.clientKey.string();
    std::lock_guard lock(m);
    auto it = cache.find(key);
    if (it != cache.end() && it->second.first == stamp) return it->second.second;
    auto ctx = GatewayTlsContext::load(files, failed);
    if (ctx) cache[key] = {stamp, ctx};
    return ctx;
}

// The certificate files are looked at again at most this often: a new flow normally touches no
// file, and a changed certificate is still taken up within this time.
constexpr auto kCertificateRecheck = std::chrono::seconds(1);

// The context last handed out for the Library's (1) or the bundle's (0) material.
struct RecentContext {
    std::string folders;  // Paths::folderKey() when it was loaded
    std::shared_ptr<GatewayTlsContext> ctx;
    std::chrono::steady_clock::time_point checked;
};
std::mutex& recentMutex() {
    static std::mutex& m = *new std::mutex;
    return m;
}

RecentContext& recentSlot(bool library) {
    static RecentContext* slots = new RecentContext[2];
    return slots[library ? 1 : 0];
}

std::shared_ptr<GatewayTlsContext> recentContext(bool library) {
    const std::string folders = Paths::folderKey();
    std::lock_guard lock(recentMutex());
    const auto& r = recentSlot(library);
    if (!r.ctx || r.folders != folders || std::chrono::steady_clock::now() - r.checked >= kCertificateRecheck)
        return nullptr;
    return r.ctx;
}

void rememberContext(bool library, std::shared_ptr<GatewayTlsContext> ctx) {
    const std::string folders = Paths::folderKey();
    std::lock_guard lock(recentMutex());
    recentSlot(library) = {folders, std::move(ctx), std::chrono::steady_clock::now()};
}

// Loads (or finds unchanged on disk) the Library's or the bundle's material; null, with the failed
// step logged, when it is missing or unusable.
std::shared_ptr<GatewayTlsContext> lookAtCertificates(bool libraryCertificates) {
    GatewayTlsContext::Files files;
    if (libraryCertificates) {
        const fs::path library = GatewayControl::libraryFolders().front();
        files = {library / "gatewayca.crt", library / "client.crt", library / "client.key"};
    } else {
        const fs::path bundle = Paths::resources();
        files = {bundle / "gatewayca.crt", bundle / "client.crt", bundle / "client.key"};
        std::error_code ec;
        const std::pair<const fs::path*, const char*> missing[] = {{&files.rootCa, "获取gwcrt路径"},
                                                                   {&files.clientCert, "获取client路径"},
                                                                   {&files.clientKey, "获取client key路径"}};
        for (const auto& [path, text] : missing)
            if (!fs::exists(*path, ec)) {
                ZLOG(WARN, text);
                return nullptr;
            }
    }
    std::string failed;
    auto tls = cachedContext(files, failed);
    if (!tls) {
        if (failed == "rootca")
            ZLOG(WARN, libraryCertificates ? "获取crt证书" : "获取gwcrt证书");
        else if (failed == "clientcert")
            ZLOG(WARN, "获取clica证书");
        else if (failed == "clientkey")
            ZLOG(WARN, "获取client key密钥");
        else
            ZLOG(ERROR, failed);
        return nullptr;
    }
    rememberContext(libraryCertificates, tls);
    return tls;
}

}  // namespace

std::shared_ptr<GatewayTlsContext> gatewayTlsMaterial(bool libraryCertificates) {
    auto tls = recentContext(libraryCertificates);
    return tls ? tls : lookAtCertificates(libraryCertificates);
}

}  // namespace zelqa
