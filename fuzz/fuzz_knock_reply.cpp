// Arbitrary datagrams to the knock reply decoder: as ciphertext, and as decrypted reply text for
// every knock type. The handler must never crash, whatever the reply holds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "controller/TunnelKnockUDPSession.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/Cipher.h"
#include "platform/Deployment.h"

namespace {

// Each input drives a new knock object on one session that lives as long as the process. The
// deployment's fixed keys are set before that session is created. The first input byte picks the
// knock type and the entry point, and the rest is the reply.
zelqa::SystemInfoTransfer& info() {
    static zelqa::SystemInfoTransfer i;
    return i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        zelqa::Deployment d;
        for (std::size_t i = 0; i < d.des.key.size(); ++i)
            d.des.key[i] = static_cast<std::uint8_t>(i * 7 + 1);
        d.recordKey = d.knockKey = "fuzzfuzzfuzzfuzzfuzzfuzz";
        d.serverName = "fuzz.local";
        zelqa::Deployment::setCurrent(d);
        return true;
    }();
    (void)ready;
    static auto session = zelqa::TunnelServerNIOSession::create(info());
    if (size == 0) return 0;

    auto knock = zelqa::TunnelKnockUDPSession::create(session);
    knock->setRelaunch([] {});
    const std::uint8_t selector = data[0];
    // Remainders 0 to 9 become a type and 10 leaves it unset; 10 and 131 both give 10, so either
    // entry point can meet the unset case.
    if (selector % 11 < 10)
        knock->setType(static_cast<zelqa::ConnectType>(selector % 11));
    else
        knock->setType(std::nullopt);
    knock->setChannelProperties(std::string("127.0.0.1"), 0, std::string("127.0.0.1"));
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    // Arbitrary bytes seldom decrypt to readable text, so selectors below 128 skip decryption and
    // reach the handler directly.
    if (selector & 0x80) {
        knock->channelRead(rest);
    } else {
        knock->handleReplyText(std::string(reinterpret_cast<const char*>(rest.data()), rest.size()));
    }
    return 0;
}
