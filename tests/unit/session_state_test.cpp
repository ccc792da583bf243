// The session's state parts: each outside login keeps its own offer, and each part's forget call
// clears what it owns and nothing it does not.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "controller/SessionState.h"
#include "core/Guarded.h"

namespace zelqa {
namespace {

// Fills the sign-in, account, gateway and posture states through their setters, makes one call
// that clears or takes, and reads the members back. Each test builds its own objects, so nothing
// carries over between them. The tests of forgetting and of a new attempt list the members by
// hand, so a member added to a state is covered only once it is added there too. The last test
// turns to Guarded, using a small struct of its own.
TEST(SignInStateOffers, EachOutsideLoginKeepsItsOwnOfferAndAddress) {
    const std::string types[] = {"wechat", "dingtalk", "cas", "oauth2"};
    for (const auto& chosen : types) {
        SCOPED_TRACE(chosen);
        // A new state for each type, so an offer left from the previous round cannot pass for the
        // one being tested.
        SignInState s;
        s.setWebLoginUrl(chosen, "https://login.test/" + chosen);
        s.setWebLoginOffered(chosen, true);
        for (const auto& t : types) {
            // Exactly one of the four types may show an offer and an address. If two types shared
            // a slot, the second would show up here under its own name.
            const bool same = t == chosen;
            EXPECT_EQ(s.webLoginOffer(t).offered, same) << t;
            EXPECT_EQ(s.webLoginOffer(t).url.has_value(), same) << t;
        }
        EXPECT_EQ(s.webLoginOffer(chosen).url, "https://login.test/" + chosen);
        s.setWebLoginOffered(chosen, false);
        EXPECT_FALSE(s.webLoginOffer(chosen).offered);
    }

    // Another type is never offered and changes nothing.
    SignInState s;
    s.setWebLoginOffered("saml", true);
    s.setWebLoginUrl("saml", std::string("https://login.test/saml"));
    EXPECT_FALSE(s.webLoginOffer("saml").offered);
    EXPECT_FALSE(s.webLoginOffer("saml").url);
    // The four known types are read again because an unknown name that landed in one of their
    // slots would not show in the "saml" checks above.
    for (const auto& t : types) {
        EXPECT_FALSE(s.webLoginOffer(t).offered) << t;
        EXPECT_FALSE(s.webLoginOffer(t).url) << t;
    }
}

TEST(SessionStateForget, EachPartClearsWhatSigningOffForgets) {
    // Each member checked after the call first gets a value other than its cleared one; otherwise
    // its check would pass even if forgetCredentials left it alone.
    SignInState signIn;
    signIn.setUsername("alice");
    signIn.setAccesskey(std::string("key"));
    signIn.setPassword("sealed");
    signIn.setCode("c0de");
    signIn.setType("cas");
    signIn.setSharedKey(std::string("shared"));
    signIn.setMultiauth(std::string("otp"));
    signIn.setOtpKey(std::string("otpkey"));
    signIn.setMainacctid(std::string("m1"));
    signIn.setMainacctmobile(std::string("138"));
    signIn.setApmainacctlist({apmainacctlistContent{}});
    signIn.forgetCredentials();
    // The access key has to come back as an empty string, while sharedKey and the others checked
    // with EXPECT_FALSE must hold no value at all.
    EXPECT_EQ(signIn.accesskey(), std::string());
    EXPECT_EQ(signIn.password(), "");
    EXPECT_EQ(signIn.code(), "");
    EXPECT_EQ(signIn.type(), "");
    EXPECT_FALSE(signIn.sharedKey());
    EXPECT_FALSE(signIn.multiauth());
    EXPECT_FALSE(signIn.otpKey());
    EXPECT_FALSE(signIn.mainacctid());
    EXPECT_FALSE(signIn.mainacctmobile());
    EXPECT_TRUE(signIn.apmainacctlist().empty());
    EXPECT_EQ(signIn.username(), "alice") << "the sign-in page offers the last user again";

    AccountState account;
    account.setUserId(std::string("u1"));
    account.setRefreshkey(std::string("r1"));
    account.setToken(std::string("t1"));
    account.setPwdstate(std::string("1"));
    account.setMoifyInitialPwd(true);
    account.setResapplyauth(true);
    // One default-built element is enough in these lists, since the checks look only at whether
    // they are empty.
    account.setServiceList({ServiceContent{}});
    account.setApplyServiceList({ServiceContent{}});
    account.setResgroupsList({ResGroupContent{}});
    account.forget();
    EXPECT_FALSE(account.userId());
    EXPECT_FALSE(account.refreshkey());
    EXPECT_FALSE(account.token());
    EXPECT_FALSE(account.pwdstate());
    EXPECT_FALSE(account.moifyInitialPwd());
    EXPECT_FALSE(account.resapplyauth());
    EXPECT_TRUE(account.serviceList().empty());
    EXPECT_TRUE(account.applyServiceList().empty());
    EXPECT_TRUE(account.resgroupsList().empty());

    GatewayState gateways;
    gateways.setSocksList({Socks5Response{}});
    gateways.setGwCenterList({GwCenterModel{}});
    gateways.setGwHost({std::string("gw.test")});
    // This call is narrower than the forget() of the account and posture states: the two lists go,
    // and the gateway host stays.
    gateways.forgetAccountRules();
    EXPECT_TRUE(gateways.socksList().empty());
    EXPECT_TRUE(gateways.gwCenterList().empty());
    EXPECT_EQ(gateways.gwHost().size(), 1u) << "the next network answer replaces the gateways";

    PostureState posture;
    // One list of JSON objects and one of strings serve the setters that take lists. Both are
    // non-empty, so each member really has something to lose.
    const std::vector<nlohmann::json> asked{nlohmann::json::object()};
    const std::vector<std::string> answered{"sshd"};
    posture.setPatch(asked);
    posture.setCheck(asked);
    posture.setDeskmgr(asked);
    posture.setPort(asked);
    posture.setProcess(asked);
    posture.setInstall(asked);
    posture.setProcessLocal(answered);
    posture.setInstallLocal(answered);
    posture.setPortLocal(answered);
    posture.setLastProcessLocal(answered);
    posture.setLastInstallLocal(answered);
    posture.setLastPortLocal(answered);
    posture.setLoginAccessContent(nlohmann::json{{"notice", "x"}});
    posture.setLoginAccessNotifi(true);
    posture.setLoginAccessAction("warn");
    posture.setFileshare(true);
    posture.forget();
    // The lists must be absent, not merely empty: EXPECT_FALSE asks whether a value is held, and
    // an optional holding an empty vector would fail.
    for (const auto& q : {posture.patch(), posture.check(), posture.deskmgr(), posture.port(),
                          posture.process(), posture.install()})
        EXPECT_FALSE(q);
    for (const auto& a : {posture.processLocal(), posture.installLocal(), posture.portLocal(),
                          posture.lastProcessLocal(), posture.lastInstallLocal(), posture.lastPortLocal()})
        EXPECT_FALSE(a);
    // The content goes back to an empty JSON object, which does not compare equal to a JSON null.
    EXPECT_EQ(posture.loginAccessContent(), nlohmann::json::object());
    EXPECT_FALSE(posture.loginAccessNotifi()) << "the notice is the account's";
    EXPECT_EQ(posture.loginAccessAction(), "");
    EXPECT_TRUE(posture.fileshare()) << "a fact of this machine, not of the account";
}

// A new attempt is left what a fresh session has of what the last attempt did, and keeps what
// was set for it before it started.
TEST(SignInStateAttempt, ANewAttemptStartsAsAFreshSessionDoes) {
    SignInState s;
    s.setAuthProcess(CertificationProess::AuthIdentity);
    s.setCurBehaviorType(BehaviorType::BehaviorNextcmd);
    s.setNextcmd("terminfo");
    s.setSecondTry(true);
    s.setSecondReConnect(true);
    s.setErrnotice("连接服务器失败: x");
    s.setMethod(std::string("otp"));
    s.setAccesskey(std::string("ak-1"));
    // The loop goes through pointers to member functions, which works because these setters share
    // one signature. A setter with another parameter type needs its own line, as setMethod and
    // setAccesskey have above.
    for (auto set : {&SignInState::setOtpKey, &SignInState::setTriggergoldbank,
                     &SignInState::setGoldbankmethod, &SignInState::setRemain, &SignInState::setMainacctid,
                     &SignInState::setMainacctmobile, &SignInState::setState, &SignInState::setCmethod,
                     &SignInState::setSharedKey, &SignInState::setMultiauth, &SignInState::setStatus})
        (s.*set)(std::string("left"));
    s.setApmainacctlist({apmainacctlistContent{}});
    // Set before the attempt, or kept across attempts.
    s.setKnockaddr("ctl.test");
    s.setUsername("alice");
    s.setCaptcha(std::string("x7k2"));
    s.setWebLoginOffered("cas", true);
    s.setAlarmShow(true);

    s.startAttempt();
    // The reference is a default-built state instead of literals, so a changed default needs no
    // edit here. It is never modified, which is why it can be const.
    const SignInState fresh;
    EXPECT_EQ(s.attemptStep(), fresh.attemptStep());
    EXPECT_EQ(s.curBehaviorType(), fresh.curBehaviorType());
    EXPECT_EQ(s.nextcmd(), fresh.nextcmd());
    EXPECT_EQ(s.secondTry(), fresh.secondTry());
    EXPECT_EQ(s.secondReConnect(), fresh.secondReConnect());
    EXPECT_EQ(s.errnotice(), fresh.errnotice());
    EXPECT_EQ(s.method(), fresh.method());
    EXPECT_EQ(s.accesskey(), fresh.accesskey());
    // The getters matching the setters in the loop above. A member added to one list belongs in
    // the other as well, or the check proves nothing about it.
    for (auto get :
         {&SignInState::otpKey, &SignInState::triggergoldbank, &SignInState::goldbankmethod,
          &SignInState::remain, &SignInState::mainacctid, &SignInState::mainacctmobile, &SignInState::state,
          &SignInState::cmethod, &SignInState::sharedKey, &SignInState::multiauth, &SignInState::status})
        EXPECT_EQ((s.*get)(), (fresh.*get)());
    EXPECT_TRUE(s.apmainacctlist().empty());

    EXPECT_EQ(s.authProcess(), CertificationProess::AuthIdentity) << "the steps shown are the caller's";
    EXPECT_EQ(s.knockaddr(), "ctl.test");
    EXPECT_EQ(s.username(), "alice");
    EXPECT_EQ(s.captcha(), "x7k2") << "the captcha handed out is answered by the attempt";
    EXPECT_TRUE(s.webLoginOffer("cas").offered);
    EXPECT_TRUE(s.alarmShow());
}

TEST(AccountStateTake, TheInitialPasswordFlagIsReadAndClearedOnce) {
    AccountState account;
    account.setMoifyInitialPwd(true);
    // The take call returns the flag it found and lowers it in the same step, so the second call
    // gets false.
    EXPECT_TRUE(account.takeMoifyInitialPwd());
    EXPECT_FALSE(account.takeMoifyInitialPwd());
    EXPECT_FALSE(account.moifyInitialPwd());
}

// The access notice is said once: taking it lowers it, and a notice forgotten with the account
// (a sign-out) gives nothing to say.
TEST(PostureStateTake, TheAccessNoticeIsTakenOnceAndNotAfterItWasForgotten) {
    PostureState posture;
    // A state in which no notice was raised gives no value, rather than an empty action and
    // content.
    EXPECT_EQ(posture.takeLoginAccessNotice(), std::nullopt);
    posture.setLoginAccessAction("warn");
    posture.setLoginAccessContent(nlohmann::json{{"text", "更新补丁"}});
    posture.setLoginAccessNotifi(true);
    const auto notice = posture.takeLoginAccessNotice();
    // Stops the test when there is no notice, because the lines below dereference the optional.
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->first, "warn");
    EXPECT_EQ(notice->second, (nlohmann::json{{"text", "更新补丁"}}));
    EXPECT_FALSE(posture.loginAccessNotifi());
    EXPECT_EQ(posture.takeLoginAccessNotice(), std::nullopt) << "said twice";
    // Raises the flag again after the take above lowered it. Without this line the last check
    // would pass whether or not forget() did anything.
    posture.setLoginAccessNotifi(true);
    posture.forget();
    EXPECT_EQ(posture.takeLoginAccessNotice(), std::nullopt) << "a forgotten notice is said";
}

// A member is set from what converts to its own type: none, a literal.
TEST(GuardedMembers, TakeWhatConvertsToTheMembersType) {
    // Three kinds of member that need different conversions: an optional, a plain string and a
    // 64-bit integer.
    struct Values {
        std::optional<std::string> key;
        std::string name;
        std::int64_t count = 0;
    };
    Guarded<Values> g;
    // The literal is a character array and not an optional string, so set must accept a value type
    // apart from the member's type and convert it. If both had to be the same type, this call
    // would not compile, and neither would those with nullopt and the plain int below.
    g.set(&Values::key, "rk-1");
    EXPECT_EQ(g.get(&Values::key), "rk-1");
    g.set(&Values::key, std::nullopt);
    EXPECT_EQ(g.get(&Values::key), std::nullopt);
    g.set(&Values::name, "alice");
    EXPECT_EQ(g.get(&Values::name), "alice");
    g.set(&Values::count, 3);
    EXPECT_EQ(g.get(&Values::count), 3);
}

}  // namespace
}  // namespace zelqa
