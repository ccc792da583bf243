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
    // The connect of the authorisation sockets (controller, gateways), and again the TLS
    // handshake over each.
    ms connectTimeout{10000};
    ms testConnectTimeout{3000};  // the connection test's TCP connect, name lookup included
    ms httpQueryTimeout{10000};
    ms terminalReport{60000};
    ms gatewayStatusCheck{30000};
    ms gatewayStatusRefresh{5000};  // from a re-knock of the gateways to the refresh of their state
    ms connectionClockTick{1000};
    std::chrono::seconds sessionLimit{28800};
    // The main window: from the session limit to its alert, from the network's return to the
    // reconnection, from "tunConnected" to "autoOpenSsoLink", and from the controller's sign-off
    // to the sign-in page.
    ms sessionExpiredAlertDelay{1000};
    ms networkReturnReconnectDelay{2000};
    ms autoOpenSsoDelay{3000};
    ms backToLoginDelay{200};
    ms policyWindowDelay{1000};  // from an access-policy verdict to its window over the main window
    ms helperStopGrace{1000};    // SIGTERM to SIGKILL of the helper
    // A SOCKS5 client from its accept to the success reply: its greeting and request, and the
    // gateway's knock, connect, TLS, online and openflow answer together.
    ms socksHandshake{60000};
    ms openflowAnswer{30000};  // a flow channel from its online request to the openflow answer
    // A flow channel made ready ahead of a flow is closed when no flow took it for this long. It
    // sends no keepalive, so it stays well inside the gateway's keepalive interval. 0: no flow
    // channel is made ahead of its flow.
    ms readyChannelIdle{20000};
    // From a flow's first data on a ready channel it took to the start of that channel's
    // replacement.
    ms readyChannelRefill{2};
    // A flow whose one side has finished (a client's half-close, or the gateway's close while
    // data still waits for the client) ends when nothing moves for this long.
    ms halfClosedIdle{120000};
    // The longest a sign-in or a registration waits on the controller link with a request
    // unanswered, counted from the latest request sent: when it passes with a request still
    // unanswered the attempt ends ("连接超时"). Well inside a run's 60 s sign-in limit, so that a
    // run too hears why.
    ms signinAnswer{30000};
    // After the sign-in page loads: web sign-in offer, captcha and multi-factor checks.
    ms signinFeatureCheck{1000};
    ms signinCaptchaCheck{2000};
    ms signinMultiauthCheck{3000};
    // After the home page loads: the login logo and the system logo are asked for.
    ms homeLoginLogo{3000};
    ms homeSysLogo{6000};
    // From a successful sign-in to the swap to the main content, and from a system hint to its
    // banner (after the progress overlay has gone).
    ms signinSwapDelay{200};
    ms signinHintDelay{300};
    // From a finished sign-in to the access notice its access answer raised.
    ms accessNoticeDelay{500};
    // The forgotten-password send-code countdown's step (the button counts seconds), and from a
    // done registration to its window's close.
    ms codeCountdownTick{1000};
    ms registerCloseDelay{1000};
    // The QR-code sign-in: from entering its tab to the code's knock, from a code's request to
    // the check that it came, from its arrival to its picture, and the authorisation polls (one
    // every interval; each costs 2 of the budget, and the code expires once it is spent).
    ms qrKnockDelay{300};
    ms qrFetchCheck{8000};
    ms qrShowDelay{100};
    ms qrPollInterval{2000};
    int qrPollBudget = 60;
    // The web sign-in window: a page that has not finished loading by then shows the failure.
    ms webLoginLoad{60000};
    // A run that left the desktop's proxy alone because another running Zelqa keeps the user's
    // setting looks this often whether that run has ended without putting it back.
    ms leftCopyWatch{2000};

    static Timing current();                  // a copy of the process's values
    static void setCurrent(const Timing& t);  // tests only
};

}  // namespace zelqa
