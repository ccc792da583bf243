#include "tests/support/StoreHttpsServer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "testbed/Pki.h"
#include "tests/support/BuildTree.h"

namespace zelqa::test {

StoreHttpsServer::StoreHttpsServer() {
    testbed::makePki(pki_.path(), "localhost");
    const char* src = std::getenv("ZELQA_SOURCE_DIR");
    const auto script = (src ? std::filesystem::path(src) : buildFolder().parent_path().parent_path()) /
                        "tests" / "support" / "store_https_server.py";
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string cert = (pki_ / "controller.crt").string(), key = (pki_ / "controller.key").string();
    const std::string scriptText = script.string();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl("/usr/bin/python3", "python3", scriptText.c_str(), cert.c_str(), key.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the store's test server did not start");
}

StoreHttpsServer::~StoreHttpsServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string StoreHttpsServer::url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
}

std::string StoreHttpsServer::body(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + 3) % 256);
    return out;
}

}  // namespace zelqa::test
