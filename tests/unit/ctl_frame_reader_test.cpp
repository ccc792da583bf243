// The controller link's frame reader fed by arrivals cut in every way that matters.
#include <gtest/gtest.h>

#include "controller/CtlFrameReader.h"

using namespace zelqa;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Makes one frame: the flag byte, the type byte, the body's length in two bytes with the high one
// first, then the body. A 120-byte body gives 0x00 0x78, one of 60000 gives 0xEA 0x60. The length
// has 16 bits, so a body passed here must stay within 65535 bytes or the header would no longer
// match it.
Bytes frame(std::uint8_t first, std::uint8_t type, const std::string& body) {
    Bytes f(4 + body.size());
    f[0] = first;
    f[1] = type;
    f[2] = static_cast<std::uint8_t>(body.size() >> 8);
    f[3] = static_cast<std::uint8_t>(body.size() & 0xFF);
    std::copy(body.begin(), body.end(), f.begin() + 4);
    return f;
}

Bytes joinFrames(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Message {
    ControllerProtoCtl type;
    std::string body;
    bool operator==(const Message&) const = default;
};

// The cuts must rise and stay within the stream, since the test turns neighbouring ones into
// arrival lengths by subtraction. The stream's end is added there and is not listed, so an empty
// list means one arrival.
struct FrameFeedCase {
    const char* name;
    Bytes stream;
    std::vector<std::size_t> cuts;  // arrival boundaries (offsets into the stream)
    std::vector<Message> expected;
    std::size_t unreadAtEnd = 0;
};

const std::string k120(120, 'x');

std::vector<FrameFeedCase> feedCases() {
    using C = ControllerProtoCtl;
    const Bytes a = frame(0x00, 1, "{\"a\":1}");
    const Bytes b = frame(0x00, 3, "{\"b\":2}");
    // Frames a and b are 11 bytes each, 4 of header and 7 of body, so the cuts 1 to 10 feed b one
    // byte at a time. First byte 0x03 marks a fragment with more to follow and 0x02 the last one.
    // In the three-fragment row the frames are 8 bytes long, so cuts 5 and 13 both fall one byte
    // into a body, and the type comes from the closing frame.
    return {
        {"one frame in one arrival", a, {}, {{C::ACCESSKEY, "{\"a\":1}"}}},
        {"split body: 14 then 110", frame(0x00, 1, k120), {14}, {{C::ACCESSKEY, k120}}},
        {"header alone, body next", frame(0x00, 5, k120), {4}, {{C::NETWORK, k120}}},
        {"split header 2 + 2", a, {2}, {{C::ACCESSKEY, "{\"a\":1}"}}},
        {"split header 1 + 1 + 1 then the rest", a, {1, 2, 3}, {{C::ACCESSKEY, "{\"a\":1}"}}},
        {"every byte on its own", b, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {{C::RESOURCE, "{\"b\":2}"}}},
        {"two frames in one arrival",
         joinFrames({a, b}),
         {},
         {{C::ACCESSKEY, "{\"a\":1}"}, {C::RESOURCE, "{\"b\":2}"}}},
        {"a frame and 2 bytes of the next header",
         joinFrames({a, Bytes{0x00, 0x03}}),
         {},
         {{C::ACCESSKEY, "{\"a\":1}"}},
         2},
        {"three fragments make one message with the last type",
         joinFrames({frame(0x03, 1, "AAAA"), frame(0x03, 1, "BBBB"), frame(0x02, 6, "CCCC")}),
         {5, 13},
         {{C::DEVICE, "AAAABBBBCCCC"}}},
        {"a plain frame between fragments is handled on its own",
         joinFrames({frame(0x03, 1, "AAAA"), a, frame(0x02, 1, "CCCC")}),
         {},
         {{C::ACCESSKEY, "{\"a\":1}"}, {C::ACCESSKEY, "AAAACCCC"}}},
        {"unknown type byte is read by its length",
         joinFrames({frame(0x00, 0x0A, "zzzzzz"), a}),
         {3},
         {{C::NONE, "zzzzzz"}, {C::ACCESSKEY, "{\"a\":1}"}}},
        {"short bodies still come out (the type switch drops them)",
         joinFrames({frame(0x00, 0, ""), frame(0x00, 0, "ab")}),
         {},
         {{C::KEEPALIVE, ""}, {C::KEEPALIVE, "ab"}}},
        {"body split into three arrivals", frame(0x00, 8, k120), {50, 51}, {{C::REONLINE, k120}}},
    };
}

TEST(CtlFrameReader, FeedTable) {
    for (const auto& c : feedCases()) {
        SCOPED_TRACE(c.name);
        std::vector<Message> got;
        CtlFrameReader reader([&](ControllerProtoCtl t, std::vector<std::uint8_t> body) {
            got.push_back({t, std::string(body.begin(), body.end())});
        });
        std::size_t from = 0;
        auto cuts = c.cuts;
        cuts.push_back(c.stream.size());
        for (std::size_t to : cuts) {
            reader.feed(std::span(c.stream.data() + from, to - from));
            from = to;
        }
        EXPECT_EQ(got, c.expected);
        // Bytes of an incomplete header wait in the reader: the 0x00 0x03 after a whole frame
        // leaves 2, while a stream that ends on a frame's last byte leaves 0.
        EXPECT_EQ(reader.unreadHeaderBytes(), c.unreadAtEnd);
    }
}

TEST(CtlFrameReader, StateAfterAPartialBodyAndReset) {
    std::vector<std::string> got;
    CtlFrameReader reader([&](ControllerProtoCtl, std::vector<std::uint8_t> body) {
        got.emplace_back(body.begin(), body.end());
    });
    const Bytes f = frame(0x00, 1, k120);
    reader.feed(std::span(f.data(), 14));
    EXPECT_EQ(reader.state().readState, NIOReadState::ReadMoreData);
    // 14 bytes are the 4-byte header and 10 of the 120 body bytes, so 110 are still owed.
    EXPECT_EQ(reader.state().diffLen, 110);
    EXPECT_TRUE(got.empty());

    // A new link starts clean: the half frame of the old one is forgotten.
    reader.reset();
    EXPECT_EQ(reader.state(), makeBuffModel());
    const Bytes next = frame(0x00, 1, "{\"n\":1}");
    reader.feed(next);
    EXPECT_EQ(got, std::vector<std::string>{"{\"n\":1}"});
}

TEST(CtlFrameReader, OverlongFragmentSeriesIsDroppedWhole) {
    std::vector<std::string> got;
    CtlFrameReader reader([&](ControllerProtoCtl, std::vector<std::uint8_t> body) {
        got.emplace_back(body.begin(), body.end());
    });
    const std::string piece(60000, 'p');
    const Bytes more = frame(0x03, 1, piece);
    // The loop stops once the fragments fed add up to more than kMaxMessage, so the series has
    // outgrown the limit before its last fragment comes.
    for (std::size_t n = 0; n * piece.size() <= CtlFrameReader::kMaxMessage; ++n) reader.feed(more);
    EXPECT_LT(reader.state().appendBuf.size(), CtlFrameReader::kMaxMessage + piece.size());
    // The closing fragment belongs to the dropped series and must not come out as a message of its
    // own. The plain frame after it shows that the reader has kept its place in the stream.
    reader.feed(frame(0x02, 1, "last"));
    EXPECT_TRUE(got.empty());
    reader.feed(frame(0x00, 1, "{\"after\":1}"));
    EXPECT_EQ(got, std::vector<std::string>{"{\"after\":1}"});
}

}  // namespace
