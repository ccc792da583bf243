/*
 * Relays packets between two TUN interfaces and delivers each one a fixed time after it was read.
 * In each direction a reader thread stamps packets with their due time and queues them, and a
 * writer thread takes them from the front, sleeps until that time and writes them out. A single
 * queue and writer per direction keep the order. The queue and its byte count are guarded by the
 * direction's mutex, while the stop flag and the counters are atomic.
 */
#include "bench/DelayLink.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "bench/Namespaces.h"

namespace zelqa::run {

namespace {

// What one direction may hold: far above what a 20 ms round trip carries on this bench.
constexpr std::size_t kMaxHeldBytes = 64u << 20;
// No IP packet is longer than 65535 bytes, so one read never cuts a packet short.
constexpr std::size_t kMaxPacket = 65536;

int openTun(const std::string& ns, const std::string& name) {
    const int fd = inNamespaceThread(ns, [&] {
        const int t = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (t < 0) return -1;
        ifreq ifr{};
        // Without the extra packet information header, what is read is the bare packet and can be
        // written to the other side unchanged.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (::ioctl(t, TUNSETIFF, &ifr) != 0) {
            const int e = errno;
            ::close(t);
            errno = e;
            return -1;
        }
        return t;
    });
    if (fd < 0)
        throw std::runtime_error("cannot make TUN " + name + " in " + ns + ": " + std::strerror(errno));
    return fd;
}

}  // namespace

DelayLink::DelayLink(const std::string& nsA, const std::string& ifA, const std::string& nsB,
                     const std::string& ifB, std::chrono::microseconds oneWay)
    : oneWay_(oneWay) {
    tunA_ = openTun(nsA, ifA);
    try {
        // The destructor does not run when a constructor throws, so the first descriptor is closed
        // here.
        tunB_ = openTun(nsB, ifB);
    } catch (...) {
        ::close(tunA_);
        throw;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    aToB_.from = tunA_;
    aToB_.to = tunB_;
    bToA_.from = tunB_;
    bToA_.to = tunA_;
    for (Direction* d : {&aToB_, &bToA_}) {
        d->reader = std::thread([this, d] { read(*d); });
        d->writer = std::thread([this, d] { write(*d); });
    }
}

DelayLink::~DelayLink() {
    stop_ = true;
    const std::uint64_t one = 1;
    // Nobody reads the eventfd, so it stays readable and this one write wakes both readers.
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    // Taking the empty lock waits out a writer that is between testing its condition and going to
    // sleep; otherwise it could miss the notification.
    for (Direction* d : {&aToB_, &bToA_}) {
        { std::lock_guard lock(d->m); }
        d->cv.notify_all();
        if (d->reader.joinable()) d->reader.join();
        if (d->writer.joinable()) d->writer.join();
    }
    for (const int fd : {tunA_, tunB_, wake_})
        if (fd >= 0) ::close(fd);
}

void DelayLink::raisePriority() {
    sched_param p{};
    p.sched_priority = 50;
    if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) != 0) realTime_ = false;
}

void DelayLink::read(Direction& d) {
    raisePriority();
    std::vector<std::uint8_t> buf(kMaxPacket);
    while (!stop_) {
        pollfd fds[2] = {{d.from, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stop_ || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const ssize_t n = ::read(d.from, buf.data(), buf.size());
        if (n <= 0) continue;
        const auto due = std::chrono::steady_clock::now() + oneWay_;
        {
            std::lock_guard lock(d.m);
            // A full queue drops the newcomer: with 67108000 of 67108864 bytes held, a 1500 byte
            // packet is dropped but an 800 byte one still fits.
            if (d.heldBytes + static_cast<std::size_t>(n) > kMaxHeldBytes) {
                ++dropped_;
                continue;
            }
            d.heldBytes += static_cast<std::size_t>(n);
            d.held.push_back({due, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
        }
        d.cv.notify_one();
    }
}

void DelayLink::write(Direction& d) {
    raisePriority();
    while (true) {
        Packet packet;
        {
            std::unique_lock lock(d.m);
            d.cv.wait(lock, [&] { return stop_ || !d.held.empty(); });
            if (stop_) return;
            packet = std::move(d.held.front());
            d.held.pop_front();
            d.heldBytes -= packet.bytes.size();
        }
        // An absolute sleep on the clock steady_clock reads: a late wake-up does not add up.
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(packet.due.time_since_epoch()).count();
        timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        // A sleeping writer is not woken by the destructor; it sees the flag when its packet falls
        // due, so stopping can take up to one delay.
        if (stop_) return;
        (void)!::write(d.to, packet.bytes.data(), packet.bytes.size());
    }
}

}  // namespace zelqa::run
