// The readers of what a gateway sends take any bytes: the reply envelope, the flow key in front of
// stream data and the push-message notice never fail on bad input and keep their promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dataplane/GatewayReplies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);

    if (auto reply = zelqa::parseGatewayReply(in))
        if (!reply->reply.is_object()) std::abort();

    const auto flow = zelqa::splitDataflowBody(in);
    if (size >= 2) {
        if (flow.sport != (data[0] << 8 | data[1]) || flow.data.size() != size - 2) std::abort();
    } else if (flow.sport != 0 || flow.data.size() != size) {
        std::abort();
    }

    if (auto notice = zelqa::pushMessageNotice(in))
        if (notice->empty()) std::abort();
    return 0;
}
