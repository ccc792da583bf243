// The software store's HTTPS test server (store_https_server.py) on a throwaway testbed CA, run
// as a child process for the life of the object and ended by its pid. Its start and its end are
// bounded: a server that does not say its port throws, one that does not end is killed.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"

namespace zelqa::test {

class StoreHttpsServer {
public:
    StoreHttpsServer();
    ~StoreHttpsServer();
    StoreHttpsServer(const StoreHttpsServer&) = delete;
    StoreHttpsServer& operator=(const StoreHttpsServer&) = delete;

    // "https://localhost:<port><path>"
    std::string url(const std::string& path) const;
    std::string caFile() const { return (pki_ / "controllerca.crt").string(); }
    // The bytes every mode serves for `size`.
    static std::string body(std::size_t size);

private:
    void end();

    TempDir pki_{"zelqa-store-pki"};
    int pid_ = -1;
    int port_ = 0;
};

}  // namespace zelqa::test
