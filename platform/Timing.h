// Every interval of the system in one place. Tests shorten them; the product never does.
#pragma once

#include <chrono>

namespace zelqa {

struct Timing {
    using ms = std::chrono::milliseconds;
    ms knockTick{1000};  // reply timer tick of a knock
    int knockTicks = 5;  // ticks before a knock counts as unanswered
    ms controllerKeepalive{30000};
    ms gatewayKeepalive{30000};  // main gateway channel
    ms flowKeepalive{180000};    // flow channels
    int gatewayKeepaliveMisses = 10;
    ms gatewayKnockDelay{1000};  // from the network answer to the gateway knocks
    ms connectTimeout{10000};    // blocking connect of the authorisation sockets
    ms httpQueryTimeout{10000};
    ms terminalReport{60000};
    ms gatewayStatusCheck{30000};
    ms connectionClockTick{1000};
    std::chrono::seconds sessionLimit{28800};
    ms helperStopGrace{1000};  // SIGTERM to SIGKILL of the helper
    // After the sign-in page loads: web sign-in offer, captcha and multi-factor checks.
    ms signinFeatureCheck{1000};
    ms signinCaptchaCheck{2000};
    ms signinMultiauthCheck{3000};

    static Timing current();                  // a copy of the process's values
    static void setCurrent(const Timing& t);  // tests only
};

}  // namespace zelqa
