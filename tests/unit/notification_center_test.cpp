/*
 * Exercises a center that hands a JSON payload to the handlers registered under a name. Most tests
 * build their own center, register handlers that write to local variables, post, and read those
 * variables straight away, which works because post returns after the handlers have run. An
 * observer is just an address used as an identity, so plain ints serve. The later tests change the
 * registrations from inside a running handler, where order and lifetime matter most. The last test
 * uses the shared center and has to unregister itself.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/NotificationCenter.h"

namespace zelqa {
namespace {

// A text never becomes a name by itself: a misspelt name written out does not compile.
static_assert(!std::is_convertible_v<const char*, NoteName>);
static_assert(!std::is_convertible_v<std::string, NoteName>);
static_assert(!std::is_convertible_v<std::string_view, NoteName>);

// Names of these tests' own.
constexpr NoteName x{"x"}, y{"y"}, start{"start"}, nested{"nested"}, nobodyListens{"nobodyListens"};

// Order follows registration across all observers: a's second handler comes after b's and is not
// grouped with a's first. Registering the same observer twice for one name keeps both handlers.
TEST(NotificationCenter, DeliversInRegistrationOrderWithThePayload) {
    NotificationCenter center;
    std::vector<std::string> seen;
    int a = 0, b = 0;
    center.addObserver(&a, note::ctlConnected,
                       [&](const nlohmann::json& o) { seen.push_back("a1:" + o.dump()); });
    center.addObserver(&b, note::ctlConnected,
                       [&](const nlohmann::json& o) { seen.push_back("b:" + o.dump()); });
    center.addObserver(&a, note::ctlConnected, [&](const nlohmann::json&) { seen.push_back("a2"); });
    center.addObserver(&a, note::tunConnected, [&](const nlohmann::json&) { seen.push_back("other name"); });

    center.post(note::ctlConnected, {{"msg", "连接成功"}, {"result", 0}});
    // The JSON library's default object sorts its keys, so the dump is the same whatever order the
    // payload was written in.
    const std::string payload = R"({"msg":"连接成功","result":0})";
    EXPECT_EQ(seen, (std::vector<std::string>{"a1:" + payload, "b:" + payload, "a2"}));

    seen.clear();
    center.post(nobodyListens);
    EXPECT_TRUE(seen.empty());
}

// Leaving the payload out and passing nullptr must look the same to a handler: a JSON null, and
// the call still happens.
TEST(NotificationCenter, NullPayloadIsDeliveredAsNull) {
    NotificationCenter center;
    int observer = 0;
    int calls = 0;
    center.addObserver(&observer, note::ctlDisConnected, [&](const nlohmann::json& o) {
        EXPECT_TRUE(o.is_null());
        ++calls;
    });
    center.post(note::ctlDisConnected);
    center.post(note::ctlDisConnected, nullptr);
    EXPECT_EQ(calls, 2);
}

TEST(NotificationCenter, RemovalByPairAndByObserver) {
    NotificationCenter center;
    int a = 0, b = 0;
    std::vector<std::string> seen;
    auto add = [&](const void* who, NoteName name, const char* tag) {
        // The tag is captured by value because it is a parameter of add, which has returned by the
        // time the handler runs.
        center.addObserver(who, name, [&seen, tag](const nlohmann::json&) { seen.push_back(tag); });
    };
    add(&a, x, "a-x-1");
    add(&a, x, "a-x-2");
    add(&a, y, "a-y");
    add(&b, x, "b-x");

    // Drops a-x-1 and a-x-2 but not a-y, which belongs to the same observer under another name,
    // nor b-x, which shares the name.
    center.removeObserver(&a, x);  // both registrations of the pair go
    center.post(x);
    center.post(y);
    EXPECT_EQ(seen, (std::vector<std::string>{"b-x", "a-y"}));

    seen.clear();
    // Without a name, removal covers whatever the observer still has registered, here b-x.
    center.removeObserver(&b);
    center.post(x);
    center.post(y);
    EXPECT_EQ(seen, (std::vector<std::string>{"a-y"}));

    seen.clear();
    center.removeObserver(&a);
    center.removeObserver(&a);  // removing what is gone is harmless
    center.post(y);
    EXPECT_TRUE(seen.empty());
}

TEST(NotificationCenter, HandlersMayPostAddAndRemoveDuringDelivery) {
    NotificationCenter center;
    std::vector<std::string> seen;
    int first = 0, second = 0, late = 0;

    // This handler changes the registrations for the very name being delivered. The nested post
    // finishes before the outer one goes on, so its entry lands between "first" and whatever would
    // follow.
    center.addObserver(&first, start, [&](const nlohmann::json&) {
        seen.push_back("first");
        center.post(nested, {{"depth", 1}});  // re-entrant post
        // Registered during delivery: not part of this post, called by the next one.
        center.addObserver(&late, start, [&](const nlohmann::json&) { seen.push_back("late"); });
        center.removeObserver(&second, start);  // removed before its turn: not called
    });
    // Registered before the post, so it is due in this delivery. A center that simply walked a
    // copied list would still call it after its removal.
    center.addObserver(&second, start, [&](const nlohmann::json&) { seen.push_back("second"); });
    center.addObserver(&second, nested, [&](const nlohmann::json& o) {
        seen.push_back("nested " + o.dump());
        center.removeObserver(&second, nested);  // removes itself while running
    });

    center.post(start);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "nested {\"depth\":1}"}));

    seen.clear();
    // Without this, first would run again and register a second late handler. Of the rest, second
    // has lost both its registrations, so only "late" is left to answer.
    center.removeObserver(&first);
    center.post(start);
    center.post(nested);
    EXPECT_EQ(seen, (std::vector<std::string>{"late"}));
}

TEST(NotificationCenter, AHandlerRemovedDuringDeliveryStaysAliveUntilItReturns) {
    NotificationCenter center;
    int observer = 0;
    auto state = std::make_shared<std::string>("captured");
    std::weak_ptr<std::string> watch = state;
    std::string read;
    // state is captured by copy, so the handler itself shares ownership of the string. The locals
    // taken by reference outlive the center's use of them.
    center.addObserver(&observer, x, [&center, &observer, &read, state](const nlohmann::json&) {
        center.removeObserver(&observer);  // drops the center's copy of this very handler
        read = *state;                     // its captures must still be alive here
    });
    // Gives up the test's own reference. From here the string lives only as long as some copy of
    // the handler does, which the weak pointer can observe without prolonging it.
    state.reset();
    center.post(x);
    EXPECT_EQ(read, "captured");
    EXPECT_TRUE(watch.expired());  // and released once delivery is over
}

TEST(NotificationCenter, DefaultCenterIsOneInstance) {
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
    int observer = 0;
    bool called = false;
    NotificationCenter::defaultCenter().addObserver(&observer, note::systemHint,
                                                    [&](const nlohmann::json&) { called = true; });
    NotificationCenter::defaultCenter().post(note::systemHint, {{"msg", "hi"}, {"result", 0}});
    // The default center outlives this test, while its handler refers to the local called. The
    // registration must go before the locals do.
    NotificationCenter::defaultCenter().removeObserver(&observer);
    EXPECT_TRUE(called);
}

}  // namespace
}  // namespace zelqa
