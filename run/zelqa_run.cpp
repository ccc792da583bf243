// zelqa-run: the client without windows. Signs in to a controller with the scripted sign-in the
// window's `zelqa --sign-in` uses (run/SignInDriver.h), answers the controller's prompts from the
// settings or the terminal, brings the data plane up and runs until SIGINT or SIGTERM. With
// "flowTimeline" set, SIGUSR1 prints the median set-up steps of the new flows since the last
// SIGUSR1 ("flow timeline: ..."), after a line with the gateway channels' handshakes so far and
// the channels kept ready ("gateway channels: ...").
//   zelqa-run SETTINGS.json        see run/RunSettings.h for the members
// Exit: 0 stopped by a signal, 1 the sign-in or the run failed (with "desktopProxy", also when
// the desktop cannot be pointed at the run's proxy script: its port is held by another program,
// there is no script, the user's setting cannot be saved first, or the desktop can be read but did
// not take the address; a line on standard error says which), 2 bad settings or arguments, 3 the
// controller ended the session.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "controller/LocalProcessAnswer.h"
#include "controller/SignInFlow.h"
#include "controller/TunnelServerNIOSession.h"
#include "core/FlowTimeline.h"
#include "core/MacInfoTool.h"
#include "core/PacConfigHelp.h"
#include "core/SystemInfoTransfer.h"
#include "dataplane/GatewayChannel.h"
#include "dataplane/ReadyChannels.h"
#include "platform/Deployment.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/NotificationNames.h"
#include "platform/Observations.h"
#include "platform/Timing.h"
#include "run/DataPlaneStart.h"
#include "run/RunReasons.h"
#include "run/RunSettings.h"
#include "run/ScratchFolder.h"
#include "run/SignInDriver.h"

using namespace zelqa;
using namespace zelqa::run;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One line per step, flushed at once: scripts and tests read it through a pipe.
void say(const std::string& line) {
    std::cout << line << std::endl;
}

// A notification the runner watches, or one of its own signals.
struct Event {
    enum class Kind { note, stop, timeline } kind = Kind::note;
    std::optional<NoteName> name;  // for a notification
    json object;
};

// Notifications and signals, handed to the main thread in arrival order.
class EventQueue {
public:
    void push(Event e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        changed_.notify_all();
    }
    std::optional<Event> pop(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return !events_.empty(); })) return std::nullopt;
        Event e = std::move(events_.front());
        events_.pop_front();
        return e;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> events_;
};

const std::vector<NoteName> kWatched = {note::devicebind,   note::showChallenge,   note::queryLocalProcess,
                                        note::challengeRes, note::ctlConnected,    note::systemHint,
                                        note::errorRes,     note::accesspolicy,    note::autoOffline,
                                        note::getCaptcha,   note::gatewayRefused,  note::updateGwCenterStatus,
                                        note::tunConnected, note::tunDisConnected, note::gatewayUnanswered};

MacInfo deviceFacts() {
    MacInfo m;
    m.entityid = MacInfoTool::platformIdentifier(PlatformIdentifierKind::uuid);
    m.uuid = m.entityid;
    m.cpuid = m.entityid;
    m.mac = MacInfoTool::macAddress();
    m.osverion = MacInfoTool::osVersionString();
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) m.hostname = host;
    return m;
}

std::string gatewayRows(const std::vector<GwCenterModel>& rows) {
    std::string out;
    for (const auto& r : rows) {
        if (!out.empty()) out += "; ";
        out += (r.gwName.empty() ? std::string("gateway") : r.gwName) + " " + r.gwHost + ":" + r.gwPort;
        if (r.gwStatus == 1) out += " (up)";
        if (r.gwStatus == 2)
            out += " (failed" + (r.gwResult.empty() ? std::string() : ": " + r.gwResult) + ")";
    }
    return out;
}

// The rows of gateways that failed, or nothing.
std::string failedGateways(const std::vector<GwCenterModel>& rows) {
    std::vector<GwCenterModel> failed;
    for (const auto& r : rows)
        if (r.gwStatus == 2) failed.push_back(r);
    return gatewayRows(failed);
}

// Why the tunnel went down, from what the helper launcher and the session know.
std::string tunnelDownCause(TunnelServerNIOSession& session) {
    if (const auto refusal = helperStartRefusal()) {
        const std::string port = std::to_string(refusal->port);
        switch (refusal->kind) {
            case HelperStartRefusal::Kind::missing:
                return "the tunnel helper UTun is missing (" + refusal->detail + ")";
            case HelperStartRefusal::Kind::linkPortTaken:
                return "another program holds local port " + port +
                       " of the helper's links; the helper was not started";
            case HelperStartRefusal::Kind::linkFailed:
                return (refusal->port ? "local port " + port : std::string("a local port")) +
                       " of the helper's links could not be opened (" + refusal->detail + ")";
            case HelperStartRefusal::Kind::spawnFailed:
                return "the tunnel helper could not be started (" + refusal->detail + ")";
        }
    }
    if (const auto signal = helperFailureSignal()) return helperSignalReason(*signal);
    if (const auto exit = helperFailureExit())
        return "the tunnel helper ended with exit " + std::to_string(*exit) + " (" + helperExitReason(*exit) +
               ")";
    if (const auto setting = session.gatewayState().networkSetting(); setting && setting->raddr.empty())
        return "no gateway gave this client a tunnel address";
    const std::string failed = failedGateways(session.gatewayState().gwCenterList());
    return failed.empty() ? std::string("the tunnel closed") : "gateway failed: " + failed;
}

// The signed-in session's end as the runner saw it coming: the tunnel's loss or a gateway's
// failure when there was one, rather than the controller link that closed last.
std::string sessionClosedLine(const std::string& tunnelCause, const std::vector<GwCenterModel>& rows) {
    if (!tunnelCause.empty()) return "the session closed after the tunnel went down: " + tunnelCause;
    const std::string failed = failedGateways(rows);
    if (!failed.empty()) return "the session closed after a gateway failed: " + failed;
    return "the session closed: " + explained("与控制器的连接已断开");
}

// The controller's "offline" verdict, with its words when it gave any.
std::string signedOutLine(const std::string& message) {
    return "the controller signed this device out" +
           (message.empty() ? std::string() : ": " + explained(message));
}

// An access policy's refusal, with the policy's own title when it gave one.
std::string policyRefusalLine(bool signedIn, const json& content) {
    const std::string title =
        content.is_object() ? content.value("prompttitle", std::string()) : std::string();
    return std::string(signedIn ? "the controller ended the session (access policy)"
                                : "sign-in refused by the access policy") +
           (title.empty() ? std::string() : ": " + title);
}

// Gateways that have not answered (no result yet) once the wait is over.
std::string silentGatewaysLine(const std::vector<GwCenterModel>& rows, int seconds) {
    std::vector<GwCenterModel> silent;
    for (const auto& r : rows)
        if (r.gwStatus == 0) silent.push_back(r);
    const std::string within = " within " + std::to_string(seconds) + " s";
    if (silent.empty())
        return "the tunnel has not come up" + within + " (gateways: " + gatewayRows(rows) + ")";
    return "no answer from " + gatewayRows(silent) + within +
           " (no reply to the knock, or a TLS handshake that never ends); still waiting";
}

// What the gateway channels have cost the gateways so far, for a measuring run: per gateway, the
// TLS handshakes of every channel (full/resumed) and the channels kept ready now:
// "handshakes HOST:F/R,... ready HOST:N,..." ("none" for an empty list).
std::string gatewayChannelsLine(TunnelServerNIOSession& session) {
    std::string handshakes, ready;
    for (const auto& [host, c] : GatewayChannel::handshakes())
        handshakes += (handshakes.empty() ? "" : ",") + host + ":" + std::to_string(c.full) + "/" +
                      std::to_string(c.resumed);
    if (const auto pool = std::dynamic_pointer_cast<ReadyFlowChannels>(session.readyChannels()))
        for (const auto& [host, n] : pool->readyByGateway())
            ready += (ready.empty() ? "" : ",") + host + ":" + std::to_string(n);
    return "handshakes " + (handshakes.empty() ? std::string("none") : handshakes) + " ready " +
           (ready.empty() ? std::string("none") : ready);
}

// The SOCKS5 path is ready once every gateway the proxy rules name has a channel online (as the
// tunnel is up once its main channel is online): a first flow then sends only its open request.
// Returns the gateways still without one after `bound` (their first flows set one up themselves).
std::vector<std::string> waitForReadyChannels(TunnelServerNIOSession& session,
                                              std::chrono::milliseconds bound) {
    std::set<std::string> named;
    for (const auto& r : session.gatewayState().socksList())
        if (!r.gwhost.empty()) named.insert(r.gwhost);
    const auto pool = std::dynamic_pointer_cast<ReadyFlowChannels>(session.readyChannels());
    const auto until = std::chrono::steady_clock::now() + bound;
    std::vector<std::string> missing;
    for (;;) {
        missing.clear();
        const auto ready = pool ? pool->readyByGateway() : std::map<std::string, std::size_t>{};
        for (const auto& host : named)
            if (auto it = ready.find(host); it == ready.end() || it->second == 0) missing.push_back(host);
        if (missing.empty() || !pool || std::chrono::steady_clock::now() >= until) return missing;
        std::this_thread::sleep_for(2ms);
    }
}

// A line typed on the terminal after `prompt`; none without a terminal or for an empty line.
std::optional<std::string> askTerminal(const std::string& prompt) {
    if (!::isatty(0)) return std::nullopt;
    std::cout << prompt << ": " << std::flush;
    std::string line;
    if (std::getline(std::cin, line) && !line.empty()) return line;
    return std::nullopt;
}

int runClient(const RunSettings& s) {
    // Signals are taken by one thread; every other thread starts with them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    EventQueue events;
    std::atomic<bool> finished{false};
    std::thread signals([&] {
        const timespec tick{0, 200'000'000};
        while (!finished) {
            siginfo_t info;
            const int sig = sigtimedwait(&stopSignals, &info, &tick);
            if (sig == SIGUSR1)
                events.push({Event::Kind::timeline, std::nullopt, json::object()});
            else if (sig > 0)
                events.push({Event::Kind::stop, std::nullopt, json{{"signal", sig}}});
        }
    });
    struct Joiner {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Joiner() {
            done = true;
            thread.join();
        }
    } joiner{finished, signals};

    // The sign-in answers write user defaults and certificates: unless the settings name the
    // folders, a run keeps them out of the user's own.
    ScratchFolder scratch("zelqa-run");
    RunSettings run = s;
    if (!run.library) run.library = scratch.path() / "data";
    if (!run.config) run.config = scratch.path() / "config";
    applySignInSettings(run);
    // A run that was killed left the desktop pointing at a proxy script nobody serves any more.
    if (s.desktopProxy) PacConfigHelp::restoreLeftBehindSetting();
    Deployment::setCurrent(Deployment::load(s.deployment.value_or(s.resources / "deployment.json")));

    SystemInfoTransfer& info = SystemInfoTransfer::shared();
    info.macInfo.set(deviceFacts());
    info.platform.set(Deployment::current().platform);
    info.netMode = s.mode;
    TunnelServerNIOSession& session = TunnelServerNIOSession::shared();
    SignInRequest request = signInRequestOf(s);
    const auto facts = localFactsOf(session.shared_from_this());
    const auto flow = signInFlowOf(session.shared_from_this());

    Observations watched, signIn;
    for (const auto& name : kWatched)
        watched.onPostingThread(name, [&events, name](const json& o) {
            events.push({Event::Kind::note, name, o});
        });
    // The activation count as the link closes: a close right after an activation is its
    // reconnect, which the sign-in goes on through.
    watched.onPostingThread(note::ctlDisConnected, [&events, &session](const json&) {
        events.push({Event::Kind::note, note::ctlDisConnected,
                     json{{"activations", session.signInState().activeAnswers()}}});
    });

    if (s.flowTimeline) FlowTimeline::enable();
    const DataPlaneStatus prepared = prepareDataPlane(session, s);
    say("mode " + std::string(toString(s.mode)) + "; knocking controller " + s.controller.text() + " …");
    startSignIn(request, *flow, info, signIn);

    bool signedIn = false, stopping = false;
    int exitCode = 0;
    std::string lastGateways;
    std::uint64_t activationsSeen = 0;
    int captchaAsks = 0;
    // A hint the line before already said (a captcha demand).
    std::optional<std::string> hintSaid;
    // Gateway refusals said whose own hint has not come yet, by their text: each refusal's hint
    // follows it, but the knocks of several channels interleave theirs.
    std::map<std::string, int> refusalHintsDue;
    // Gateways said to leave their knocks unanswered.
    std::set<std::string> silentSaid;
    // The tunnel: whether it is up, and why it last went down.
    bool tunnelUp = false, gatewaysSaidSilent = false;
    std::string tunnelCause;
    auto gatewayDeadline = std::chrono::steady_clock::time_point::max();
    auto fail = [&](const std::string& line) {
        say(line);
        exitCode = 1;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.signinTimeoutSeconds);
    while (!stopping) {
        const bool watchingGateways =
            signedIn && !tunnelUp && !gatewaysSaidSilent && s.mode != NetMode::Socks5;
        const auto until = !signedIn          ? deadline
                           : watchingGateways ? gatewayDeadline
                                              : std::chrono::steady_clock::now() + 24h;
        auto e = events.pop(until);
        if (!e && signedIn) {
            // Signed in, yet the tunnel has not come up and nothing said why: name who stays silent.
            gatewaysSaidSilent = true;
            say(silentGatewaysLine(session.gatewayState().gwCenterList(), s.signinTimeoutSeconds));
            continue;
        }
        if (!e) {
            fail("sign-in failed: not signed in within " + std::to_string(s.signinTimeoutSeconds) +
                 " s (the controller stopped answering on the way)");
            break;
        }
        if (e->kind == Event::Kind::timeline) {
            say("gateway channels: " + gatewayChannelsLine(session));
            say("flow timeline: " + (s.flowTimeline
                                         ? FlowTimeline::describe(FlowTimeline::take())
                                         : std::string("off (\"flowTimeline\": true records it)")));
            continue;
        }
        if (e->kind == Event::Kind::stop) {
            say(std::string("received ") + (e->object.value("signal", 0) == SIGINT ? "SIGINT" : "SIGTERM"));
            break;
        }
        const NoteName n = *e->name;
        if (n == note::devicebind) {
            say("binding this device as trusted …");
            MainQueue::shared().post([flow] { flow->trustDevice(); });
        } else if (n == note::showChallenge) {
            const std::string step = session.signInState().nextcmd();
            std::optional<std::string> code = s.otp;
            if (!code) code = askTerminal("code (" + (step.empty() ? std::string("challenge") : step) + ")");
            if (!code) {
                fail("sign-in failed: the controller asks for a code (" + step +
                     ") and neither the settings (\"otp\") nor a terminal give one");
                break;
            }
            say("answering the code prompt (" + (step.empty() ? std::string("challenge") : step) + ") …");
            MainQueue::shared().post([&session, step, c = *code] {
                if (step == "otp")
                    session.otpRequest(c);
                else if (step == "sms")
                    session.smsRequest(c);
                else if (step == "email")
                    session.emailRequest(c);
                else if (step == "challengeV2")
                    session.challengeV2Request(c);
                else
                    session.knockChallengeRequest(c, false, "");
            });
        } else if (n == note::queryLocalProcess) {
            auto answer = facts->findProcesses(e->object);
            if (!answer) continue;
            say("access policy: " + std::to_string(answer->found.size()) +
                " listed process(es) running here");
            MainQueue::shared().post([facts, answer = std::move(*answer)] {
                facts->give(answer, LocalProcessAnswer::When::always);
            });
        } else if (n == note::getCaptcha) {
            const auto shown = flow->captcha();
            if (signedIn || !shown || shown->empty()) continue;  // no captcha: the hint says why
            ++captchaAsks;
            // The settings' text answers the first demand; a second one means it was refused. The
            // controller sends the captcha as the text a window would draw.
            std::optional<std::string> text = captchaAsks == 1 ? s.captcha : std::nullopt;
            if (!text) text = askTerminal("captcha (the controller shows \"" + *shown + "\")");
            if (!text) {
                fail(std::string("sign-in failed: the controller asks for a captcha") +
                     (captchaAsks > 1 && s.captcha ? " again (the settings' \"captcha\" was refused)"
                                                   : " and neither the settings (\"captcha\") nor a "
                                                     "terminal give one"));
                break;
            }
            hintSaid = std::string();  // whatever hint follows belongs to this demand
            say("answering the captcha …");
            request.captcha = *text;
            MainQueue::shared().post([flow, request] { flow->signIn(request); });
        } else if (n == note::gatewayUnanswered) {
            // Once per gateway: every flow it should carry fails the same way.
            const std::string host = e->object.value("host", "");
            if (silentSaid.insert(host).second)
                say("gateway " + (host.empty() ? std::string("(unknown)") : host) +
                    " did not answer its knock: its flows fail until it does");
            ++refusalHintsDue["连接超时"];
        } else if (n == note::gatewayRefused) {
            const std::string host = e->object.value("host", "");
            const std::string msg = e->object.value("msg", "");
            say("gateway " + (host.empty() ? std::string("(unknown)") : host) +
                " refused this client: " + explained(msg, "the gateway refused the knock"));
            ++refusalHintsDue[msg];
        } else if (n == note::challengeRes) {
            if (e->object.value("result", 0) == 100)
                say("code accepted");
            else
                say("code refused: " + e->object.value("msg", ""));
        } else if (n == note::ctlConnected) {
            if (signedIn) continue;
            signedIn = true;
            const auto user = info.obtainContent.get();
            std::string who2 = s.username;
            if (user && user->nickname && !user->nickname->empty()) who2 += " (" + *user->nickname + ")";
            say("signed in as " + who2);
            gatewayDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.signinTimeoutSeconds);
            const auto rows = session.gatewayState().gwCenterList();
            if (!rows.empty()) {
                lastGateways = gatewayRows(rows);
                say("gateways: " + lastGateways);
            } else {
                std::set<std::string> seen;
                std::string list;
                for (const auto& r : session.gatewayState().socksList())
                    if (seen.insert(r.gwhost).second) list += (list.empty() ? "" : ", ") + r.gwhost;
                say("gateways: " +
                    (list.empty() ? std::string("none named yet") : list + " (chosen per flow)"));
            }
            DataPlaneStatus started = prepared.available ? startDataPlane(session, s) : prepared;
            if (!started.desktopProxyLeft.empty()) {
                // The settings asked for the desktop's proxy: a run without it has failed.
                std::cerr << "zelqa-run: " << started.desktopProxyLeft << std::endl;
                fail("data plane: " + started.desktopProxyLeft);
                break;
            }
            if (started.available && started.socks5) {
                std::string without;
                for (const auto& host : waitForReadyChannels(session, 3s))
                    without += (without.empty() ? "" : ", ") + host;
                if (!without.empty())
                    say("no channel ready to " + without + " yet: its first flows set one up");
                say("socks5 ready on " + started.socks5->text());
            } else if (started.available)
                say("data plane up");
            else
                say("data plane: " + started.detail);
            say("running; SIGINT or SIGTERM stops");
        } else if (n == note::tunConnected) {
            tunnelUp = true;
            tunnelCause.clear();
            say("tunnel up: redirected connections are taken from now on");
        } else if (n == note::tunDisConnected) {
            tunnelUp = false;
            tunnelCause = tunnelDownCause(session);
            say("tunnel down: " + tunnelCause);
        } else if (n == note::updateGwCenterStatus) {
            const std::string rows = gatewayRows(session.gatewayState().gwCenterList());
            if (signedIn && !rows.empty() && rows != lastGateways) {
                lastGateways = rows;
                say("gateways: " + rows);
            }
        } else if (n == note::systemHint || n == note::errorRes) {
            // "errorRes" carries no text of its own: the session's notice is it.
            const json hint =
                n == note::errorRes ? json{{"msg", session.signInState().errnotice()}} : e->object;
            const std::string msg = hint.value("msg", "");
            // A gateway's refusal or silence said already (the controller's own waits name
            // themselves).
            if (auto due = refusalHintsDue.find(msg); n == note::systemHint && !hint.contains("wait") &&
                                                      due != refusalHintsDue.end() && due->second > 0) {
                --due->second;  // the gateway's refusal, said already
                continue;
            }
            if (hintSaid) {  // the captcha demand's own words
                hintSaid.reset();
                if (!msg.empty()) say("controller: " + msg);
                continue;
            }
            if (!signedIn) {
                fail("sign-in failed: " + explainedHint(hint, "the controller refused the sign-in"));
                break;
            }
            say("controller: " + explainedHint(hint));
        } else if (n == note::accesspolicy) {
            const std::string comment = e->object.value("comment", "");
            if (comment == "offline") {
                say(policyRefusalLine(signedIn, e->object.value("content", json::object())));
                exitCode = signedIn ? 3 : 1;
                break;
            }
            say("access notice: " + (comment.empty() ? std::string("(none)") : comment));
        } else if (n == note::autoOffline) {
            say(signedOutLine(e->object.is_object() ? e->object.value("message", "") : std::string()));
            exitCode = signedIn ? 3 : 1;
            break;
        } else if (n == note::ctlDisConnected) {
            const std::uint64_t activations = e->object.value("activations", std::uint64_t{0});
            if (!signedIn && activations > activationsSeen) {
                activationsSeen = activations;
                say("the controller issued this device's certificate; signing in again with it …");
                continue;
            }
            // A closing session takes the tunnel with it; the tunnel's own report may come just
            // after the link's, and so does the controller's verdict that closed it.
            std::optional<std::string> verdict;
            const auto verdictEnd = std::chrono::steady_clock::now() + 500ms;
            for (const auto waitEnd = std::chrono::steady_clock::now() + 2s;
                 signedIn && (tunnelUp || (!verdict && std::chrono::steady_clock::now() < verdictEnd));) {
                const auto later = events.pop(tunnelUp ? waitEnd : std::min(waitEnd, verdictEnd));
                if (!later) break;
                if (later->name == note::autoOffline) {
                    verdict = signedOutLine(later->object.is_object() ? later->object.value("message", "")
                                                                      : std::string());
                } else if (later->name == note::accesspolicy &&
                           later->object.value("comment", "") == "offline") {
                    verdict = policyRefusalLine(true, later->object.value("content", json::object()));
                } else if (later->name == note::tunDisConnected) {
                    tunnelUp = false;
                    tunnelCause = tunnelDownCause(session);
                    say("tunnel down: " + tunnelCause);
                }
            }
            say(verdict    ? *verdict
                : signedIn ? sessionClosedLine(tunnelCause, session.gatewayState().gwCenterList())
                           : "sign-in failed: the controller link closed");
            exitCode = signedIn ? 3 : 1;
            break;
        }
    }

    say("stopping …");
    // Sign-out first: close-all stops the helper and the proxies as a signed-out session, so the
    // tunnel going down is not taken for a failure to recover from. Then the data plane goes.
    info.manuallyDisconnect = true;  // the user's sign-out: nothing reconnects behind it
    info.isLogin = false;
    session.closeCtlSession();
    // Whatever close-all queued runs before the folders go.
    std::promise<void> idle;
    session.postToEventLoop([&idle] { idle.set_value(); });
    idle.get_future().wait_for(5s);
    if (auto* q = dynamic_cast<IoContextMainQueue*>(&MainQueue::shared())) q->drain();
    stopDataPlane(session);
    say("stopped");
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    // OpenSSL without its clean-up at exit: the main queue and the sessions join their threads in
    // static destructors, some of them after that clean-up would run, and a thread ending after
    // it could no longer release its per-thread OpenSSL state. Must be the first OpenSSL call.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    if (argc != 2) {
        std::cerr << "usage: zelqa-run SETTINGS.json (see run/RunSettings.h; bench's "
                     "zelqa-testbed-run runs it against a local testbed)\n";
        return 2;
    }
    RunSettings settings;
    try {
        settings = loadRunSettings(argv[1]);
    } catch (const SettingsError& e) {
        std::cerr << "zelqa-run: settings " << e.what() << "\n";
        return 2;
    }
    try {
        return runClient(settings);
    } catch (const SettingsError& e) {
        std::cerr << "zelqa-run: settings " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "zelqa-run: " << e.what() << "\n";
        return 1;
    }
}
