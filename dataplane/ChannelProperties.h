// The named values that every channel of the data plane carries (gateway main and flow channels,
// accepted packet-proxy connections, SOCKS5 client connections, knock sockets), so that a handler
// holding only the channel finds the flow it belongs to. The channel or connection object owns one
// ChannelProperties; the values live and die with it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ModelRecords.h"
#include "core/ProtoCodes.h"

namespace zelqa {

// Parser state of a SOCKS5 client connection; the raw values are fixed.
enum class SocksStep : std::uint8_t { begin = 0, auth = 1, ready = 2 };

// Twelve optional values. Every value is absent until written; writing absent removes it. Reads
// return copies: changing a copy changes nothing until it is written back. Each single read or
// write is atomic against every other read and write on the same object, from any thread; no lock
// spans two calls, so a read-modify-write (a counter step) belongs on one thread (the channel's
// event loop), as the data plane arranges.
class ChannelProperties {
public:
    ChannelProperties() = default;
    ChannelProperties(const ChannelProperties&) = delete;
    ChannelProperties& operator=(const ChannelProperties&) = delete;

    std::optional<SocksStep> socksStep() const { return get(&Values::socksStep); }
    void setSocksStep(std::optional<SocksStep> v) { set(&Values::socksStep, std::move(v)); }

    // Destination host of the flow (IPv4 or IPv6 text or a host name); on a knock socket the host
    // that was knocked.
    std::optional<std::string> destAddress() const { return get(&Values::destAddress); }
    void setDestAddress(std::optional<std::string> v) { set(&Values::destAddress, std::move(v)); }

    std::optional<std::uint16_t> destPort() const { return get(&Values::destPort); }
    void setDestPort(std::optional<std::uint16_t> v) { set(&Values::destPort, std::move(v)); }

    // Key of the flow: the client's source port on a flow, the gateway's index on a gateway main
    // channel, the knock's key on a knock socket.
    std::optional<std::uint16_t> channelSport() const { return get(&Values::channelSport); }
    void setChannelSport(std::optional<std::uint16_t> v) { set(&Values::channelSport, std::move(v)); }

    // Packets received on a gateway channel whose credit has not been returned yet.
    std::optional<std::int64_t> inFlightCount() const { return get(&Values::inFlightCount); }
    void setInFlightCount(std::optional<std::int64_t> v) { set(&Values::inFlightCount, std::move(v)); }

    // Kind of destAddress; readers count absent as FQDN.
    std::optional<SendAddrType> addressType() const { return get(&Values::addressType); }
    void setAddressType(std::optional<SendAddrType> v) { set(&Values::addressType, std::move(v)); }

    // 1 when gateway data arrived on this flow channel since the last flow keepalive check, else 0.
    std::optional<std::int64_t> recentData() const { return get(&Values::recentData); }
    void setRecentData(std::optional<std::int64_t> v) { set(&Values::recentData, std::move(v)); }

    // Frame reassembly state of a gateway channel.
    std::optional<GwBuffModel> gwBufModel() const { return get(&Values::gwBufModel); }
    void setGwBufModel(std::optional<GwBuffModel> v) { set(&Values::gwBufModel, std::move(v)); }

    // Front end a gateway channel serves: socks5 routes its flow to the SOCKS5 server, any other
    // value to the packet proxy.
    std::optional<NetMode> channelMode() const { return get(&Values::channelMode); }
    void setChannelMode(std::optional<NetMode> v) { set(&Values::channelMode, std::move(v)); }

    // Keepalives sent on a gateway main channel since the last answer, counted from 1.
    std::optional<std::int64_t> gwKeepaliveCount() const { return get(&Values::gwKeepaliveCount); }
    void setGwKeepaliveCount(std::optional<std::int64_t> v) { set(&Values::gwKeepaliveCount, std::move(v)); }

    // Remote IP text of a gateway main channel; its presence marks a main channel.
    std::optional<std::string> remoteHost() const { return get(&Values::remoteHost); }
    void setRemoteHost(std::optional<std::string> v) { set(&Values::remoteHost, std::move(v)); }

    // DNS names that resolved to the destination, as the helper reported them.
    std::optional<std::vector<std::string>> destNames() const { return get(&Values::destNames); }
    void setDestNames(std::optional<std::vector<std::string>> v) { set(&Values::destNames, std::move(v)); }

private:
    struct Values {
        std::optional<SocksStep> socksStep;
        std::optional<std::string> destAddress;
        std::optional<std::uint16_t> destPort;
        std::optional<std::uint16_t> channelSport;
        std::optional<std::int64_t> inFlightCount;
        std::optional<SendAddrType> addressType;
        std::optional<std::int64_t> recentData;
        std::optional<GwBuffModel> gwBufModel;
        std::optional<NetMode> channelMode;
        std::optional<std::int64_t> gwKeepaliveCount;
        std::optional<std::string> remoteHost;
        std::optional<std::vector<std::string>> destNames;
    };

    template <typename T>
    std::optional<T> get(std::optional<T> Values::*field) const {
        std::lock_guard lock(mutex_);
        return values_.*field;
    }
    template <typename T>
    void set(std::optional<T> Values::*field, std::optional<T> v) {
        {
            std::lock_guard lock(mutex_);
            (values_.*field).swap(v);
        }
        // `v` now holds the old value, freed after the lock is released.
    }

    mutable std::mutex mutex_;
    Values values_;
};

}  // namespace zelqa
