// The sign-in window's connection test, one role of the controller session: a plain TCP connect
// to a port, or a test knock with the account the window was opened with.
//
// Each test runs on a session of its own (its own knock, its own event loop), made from the
// device facts and the notification centre of the session it tests for: a test never writes that
// session, whether it is signed in or not, and a sign-in never sees a test's account.
#pragma once

#include <memory>
#include <string>

namespace zelqa {

class TunnelServerNIOSession;

enum class ConnectionTestKind { tcp, knock };

struct ConnectionTestRequest {
    ConnectionTestKind kind = ConnectionTestKind::tcp;
    std::string address;
    std::string port;       // the TCP port
    std::string knockPort;  // read like the TCP port; refused ports end the test unreported
    // The knock's account: the user name and the Base64 text of the password cipher. A TCP test
    // carries none.
    std::string userName;
    std::string password;
    bool operator==(const ConnectionTestRequest&) const = default;
};

class ConnectionTests {
public:
    virtual ~ConnectionTests() = default;
    // Returns at once. Every outcome is posted as "testCon" (or "testConOld": the controller
    // wants the older knock, which the next knock test of these tests then sends).
    virtual void run(const ConnectionTestRequest& request) = 0;
};

// The tests of `session`'s device, each on a session apart from it.
std::shared_ptr<ConnectionTests> connectionTestsOf(std::shared_ptr<TunnelServerNIOSession> session);

}  // namespace zelqa
