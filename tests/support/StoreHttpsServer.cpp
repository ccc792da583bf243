/*
 * Runs a Python HTTPS server as a child process for as long as the object lives. The constructor
 * makes the certificates, starts the script with their paths and reads the port from the child's
 * stdout, and url() builds on that port. A start without a port and the destructor both go through
 * end(), which signals the child and reaps it.
 */
#include "tests/support/StoreHttpsServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "testbed/Pki.h"
#include "tests/support/BuildTree.h"
#include "tests/support/TestApart.h"

namespace zelqa::test {

StoreHttpsServer::StoreHttpsServer() {
    testbed::makePki(pki_.path(), "localhost");
    const char* src = std::getenv("ZELQA_SOURCE_DIR");
    // Without the variable the source root is two levels above the build folder: /w/build/debug
    // gives /w.
    const auto script = (src ? std::filesystem::path(src) : buildFolder().parent_path().parent_path()) /
                        "tests" / "support" / "store_https_server.py";
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; only the copy made on its stdout
    // survives.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string cert = (pki_ / "controller.crt").string(), key = (pki_ / "controller.key").string();
    std::string scriptText = script.string(), python = "/usr/bin/python3";
    char* argv[] = {python.data(), scriptText.data(), cert.data(), key.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int started = ::posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (started != 0) {
        pid_ = -1;
        ::close(out[0]);
        throw std::runtime_error("the store's test server could not be started");
    }
    // Its first line is its port; a server that says nothing within the bound is ended.
    std::string line;
    // One bound for the whole line, not for each byte: the time left is worked out anew on each
    // turn.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (char c = 0; c != '\n';) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd said{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&said, 1, static_cast<int>(left.count())) != 1 ||
            ::read(out[0], &c, 1) != 1)
            break;
        if (c != '\n') line += c;
    }
    ::close(out[0]);
    // An empty line gives 0, so a child that ended without a word also takes the failure path.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
        // The destructor does not run when the constructor throws, so the child has to be ended
        // here.
        end();
        throw std::runtime_error("the store's test server did not say its port");
    }
}

StoreHttpsServer::~StoreHttpsServer() {
    end();
}

void StoreHttpsServer::end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!reapChild(pid_, std::chrono::seconds(10)))
        ADD_FAILURE() << "the store's test server did not end on SIGTERM; it was killed";
    pid_ = -1;
}

std::string StoreHttpsServer::url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
}

std::string StoreHttpsServer::body(std::size_t size) {
    std::string out(size, '\0');
    // Starts 3, 10, 17 and repeats after 256 bytes, so a shifted or missing piece shows up in a
    // comparison unless it is a multiple of 256 long.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + 3) % 256);
    return out;
}

}  // namespace zelqa::test
