/*
 * Carries a stop signal from the handler to the event loop over a socket pair: the handler writes
 * the signal number as one byte, and the notifier's slot reads it back and emits received(). The
 * pair is shared by the whole process, so only one StopSignals may live at a time.
 */
#include "app/StopSignals.h"

#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <csignal>

#include "core/VemLogManager.h"

namespace zelqa {

namespace {

int pipeEnds[2] = {-1, -1};  // [0] read by the event loop, [1] written by the handler
std::atomic<unsigned> signalsTaken{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "counted in a signal handler");

void onSignal(int sig) {
    signalsTaken.fetch_add(1, std::memory_order_relaxed);
    const unsigned char byte = static_cast<unsigned char>(sig);
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    // The socket does not block: when it is full the byte is dropped, but the signal is already
    // counted.
    [[maybe_unused]] const ssize_t n = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

}  // namespace

unsigned StopSignals::taken() {
    return signalsTaken.load(std::memory_order_relaxed);
}

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipeEnds) != 0) {
        ZLOG(ERROR, "no socket for the stop signals; SIGTERM ends the program without its stop");
        return;
    }
    notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        // Reads until the socket is empty, so signals that queued up are each emitted.
        unsigned char byte = 0;
        while (::read(pipeEnds[0], &byte, 1) == 1) emit received(byte == SIGINT ? "SIGINT" : "SIGTERM");
    });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

StopSignals::~StopSignals() {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // The notifier goes before the descriptor it watches is closed.
    delete notifier_;
    for (int& fd : pipeEnds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace zelqa
