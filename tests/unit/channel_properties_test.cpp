/*
 * Checks the per-channel value store, in which each value is either absent or set. A fresh object
 * reads absent everywhere, a setter stores a value, and passing std::nullopt removes it again.
 * Reads hand out copies, so a change takes effect only once it is written back through the setter.
 */
#include <gtest/gtest.h>

#include "dataplane/ChannelProperties.h"

namespace zelqa {
namespace {

TEST(ChannelProperties, FreshChannelReadsAbsentEverywhere) {
    ChannelProperties p;
    // The getters return optionals, so these lines test presence and not the value: a stored 0
    // would count as present and fail here.
    EXPECT_FALSE(p.socksStep());
    EXPECT_FALSE(p.destAddress());
    EXPECT_FALSE(p.destPort());
    EXPECT_FALSE(p.channelSport());
    EXPECT_FALSE(p.inFlightCount());
    EXPECT_FALSE(p.addressType());
    EXPECT_FALSE(p.recentData());
    EXPECT_FALSE(p.gwBufModel());
    EXPECT_FALSE(p.channelMode());
    EXPECT_FALSE(p.gwKeepaliveCount());
    EXPECT_FALSE(p.remoteHost());
    EXPECT_FALSE(p.destNames());
}

TEST(ChannelProperties, WriteReadAndRemove) {
    ChannelProperties p;
    p.setSocksStep(SocksStep::auth);
    p.setDestAddress("intranet.corp");
    p.setDestPort(443);
    p.setChannelSport(0);  // gateway index 0 is a value, not absence
    p.setInFlightCount(511);
    p.setAddressType(SendAddrType::IPv6);
    p.setRecentData(1);
    p.setChannelMode(NetMode::Socks5);
    p.setGwKeepaliveCount(3);
    p.setRemoteHost("127.0.0.2");
    p.setDestNames(std::vector<std::string>{"a", "b"});
    // Comparing an optional with a plain value is false when the optional is empty, so each line
    // proves both that the value is there and that it is right.
    EXPECT_EQ(p.socksStep(), SocksStep::auth);
    EXPECT_EQ(p.destAddress(), "intranet.corp");
    EXPECT_EQ(p.destPort(), 443);
    EXPECT_EQ(p.channelSport(), 0);
    EXPECT_EQ(p.inFlightCount(), 511);
    EXPECT_EQ(p.addressType(), SendAddrType::IPv6);
    EXPECT_EQ(p.recentData(), 1);
    EXPECT_EQ(p.channelMode(), NetMode::Socks5);
    EXPECT_EQ(p.gwKeepaliveCount(), 3);
    EXPECT_EQ(p.remoteHost(), "127.0.0.2");
    EXPECT_EQ(p.destNames(), (std::vector<std::string>{"a", "b"}));

    // Three values of different types are removed, and the port read afterwards shows that removal
    // touches only the named value.
    p.setDestAddress(std::nullopt);
    p.setChannelSport(std::nullopt);
    p.setChannelMode(std::nullopt);
    EXPECT_FALSE(p.destAddress());
    EXPECT_FALSE(p.channelSport());
    EXPECT_FALSE(p.channelMode());
    EXPECT_EQ(p.destPort(), 443);  // the others stay
}

TEST(ChannelProperties, EnumerationCasesAreDistinctFromAbsence) {
    ChannelProperties p;
    for (auto mode : {NetMode::Tunnat, NetMode::Socks5, NetMode::Global}) {
        p.setChannelMode(mode);
        EXPECT_EQ(p.channelMode(), mode);
    }
    for (auto type : {SendAddrType::IPv4, SendAddrType::FQDN, SendAddrType::IPv6}) {
        p.setAddressType(type);
        EXPECT_EQ(p.addressType(), type);
    }
    // The numbers of the steps are pinned, so reordering the enumerators or inserting one between
    // them fails here.
    EXPECT_EQ(static_cast<int>(SocksStep::begin), 0);
    EXPECT_EQ(static_cast<int>(SocksStep::auth), 1);
    EXPECT_EQ(static_cast<int>(SocksStep::ready), 2);
}

TEST(ChannelProperties, ChannelsDoNotShareValues) {
    ChannelProperties a;
    ChannelProperties b;
    a.setChannelSport(5001);
    b.setChannelSport(5002);
    a.setInFlightCount(1);
    EXPECT_EQ(a.channelSport(), 5001);
    EXPECT_EQ(b.channelSport(), 5002);
    // Setting the count on a must leave it absent on b, which would fail if the values were kept
    // in shared storage.
    EXPECT_FALSE(b.inFlightCount());
}

TEST(ChannelProperties, ReadsAreCopies) {
    ChannelProperties p;
    p.setGwBufModel(makeGwBuffModel());
    auto model = *p.gwBufModel();
    model.packetBuf = {1, 2, 3};
    model.readState = NIOReadState::ReadMoreData;
    // The local model was changed in two fields, yet a new read still equals the fresh model.
    EXPECT_EQ(p.gwBufModel(), makeGwBuffModel());  // unchanged until written back
    p.setGwBufModel(model);
    EXPECT_EQ(p.gwBufModel(), model);

    p.setDestNames(std::vector<std::string>{"x"});
    auto names = *p.destNames();
    names.push_back("y");
    // The vector inside the optional is copied as well: the pushed "y" stays in the local list and
    // the stored one keeps its single name.
    EXPECT_EQ(p.destNames()->size(), 1u);
}

}  // namespace
}  // namespace zelqa
