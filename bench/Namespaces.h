// Network namespaces of a measuring or test run: made with `ip netns`, named after the process
// that owns them so a later run can remove what a dead run left, and entered by single threads
// when a socket must belong to one of them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/Spawn.h"

namespace zelqa::run {

// The first letters of every namespace name of ours: "<prefix><owner pid><one letter>".
inline constexpr const char* kNamespacePrefix = "zqe";

// The MTU that the bench gives the veth links between its namespaces: the largest a veth takes,
// next to loopback's 65536, so that rows measured between namespaces have the link that the rows
// measured on loopback have.
inline constexpr int kLoopbackLikeMtu = 65535;

// The `ip` program (iproute2); throws std::runtime_error when there is none.
std::string ipProgram();
// Runs `ip args...`; its output. Throws std::runtime_error with the output when it fails.
std::string ip(const std::vector<std::string>& args);
// Runs argv[0] with the rest as arguments under a time limit, output and errors merged.
SpawnResult runMerged(const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
// Polls `ready` every 100 ms until it holds (true) or `limit` passes (its last answer).
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit);

// "<prefix><this pid><letter>".
std::string ownNamespaceName(char letter);
// Kills what still runs in the namespace, then removes it.
void removeNamespace(const std::string& name);
// Removes namespaces of ours whose owning process is gone.
void removeStaleNamespaces();
// A new namespace `name` (one of an earlier object of this process goes first) with loopback up and
// IPv6 link-local addresses present at once (no duplicate detection). Throws on failure.
void addNamespace(const std::string& name);

// Runs `make` with the calling thread in namespace `ns`, then returns the thread to its own
// namespace; a socket keeps the namespace it was made in. -1 with errno set when it cannot enter.
int inNamespaceThread(const std::string& ns, const std::function<int()>& make);
// A listening TCP socket of namespace `ns` on IPv4 `address`:`port`; -1 with errno set.
int namespaceListener(const std::string& ns, const std::string& address, int port);
// A TCP socket of namespace `ns` (its routes); -1 with errno set.
int namespaceTcpSocket(const std::string& ns);

}  // namespace zelqa::run
