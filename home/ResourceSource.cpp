// The controller session behind the home page's ResourceSource.
#include "home/ResourceSource.h"

#include "controller/TunnelServerNIOSession.h"
#include "core/VemLogManager.h"

namespace zelqa {

namespace {

// Keeps no resource data of its own: each override goes straight to the session, so two reads in a
// row may see different lists if the session's state changed in between.
class SessionResources : public ResourceSource {
public:
    // The session must not be null, since the overrides dereference it without a test.
    explicit SessionResources(std::shared_ptr<TunnelServerNIOSession> session) : s(std::move(session)) {}

    std::vector<ServiceContent> serviceList() const override { return s->accountState().serviceList(); }
    std::vector<ResGroupContent> resgroupsList() const override { return s->accountState().resgroupsList(); }
    std::vector<ServiceContent> applyServiceList() const override {
        return s->accountState().applyServiceList();
    }
    bool resapplyauth() const override { return s->accountState().resapplyauth(); }
    std::optional<std::string> accesskey() const override { return s->signInState().accesskey(); }
    bool alarmShow() const override { return s->signInState().alarmShow(); }
    // The mark is kept through the session, so separate adapters over one session see the same
    // notice state.
    void setAlarmShow(bool shown) override { s->signInState().setAlarmShow(shown); }

    void addCommonResV2(const std::vector<std::string>& resid) override { s->addCommonResV2Method(resid); }
    void delCommonResV2(const std::vector<std::string>& resid) override { s->delCommonResV2Method(resid); }
    void addCommonResource(const std::vector<std::string>& resid) override {
        s->addCommonResourceMethod(resid);
    }
    void singleLogin(const std::string& appcode, const std::string& link, const std::string& resid) override {
        s->singleLoginRequest(appcode, link, resid);
    }
    void visibleres() override { s->visibleresMethod(); }
    void applyres(const std::vector<std::string>& resid, const std::string& type) override {
        s->applyresMethod(resid, type);
    }
    void loginlogo() override { s->loginlogoRequest(); }
    void syslogo() override { s->syslogoRequest(); }

private:
    std::shared_ptr<TunnelServerNIOSession> s;
};

}  // namespace

std::optional<std::vector<ServiceContent>> sheetSearch(const std::vector<ServiceContent>& list,
                                                       const std::string& text) {
    // Finding an empty text succeeds at position 0, so without this test every named entry would
    // match. Nullopt also stays distinct from a search without hits, which gives an empty vector.
    if (text.empty()) {
        ZLOG(WARN, "搜索内容不能为空");
        return std::nullopt;
    }
    std::vector<ServiceContent> found;
    // The name is tested before it is dereferenced. With "mail", the names "Mail" and "mailbox"
    // yield only "mailbox"; matches are copied, so the result outlives the list.
    for (const auto& s : list)
        if (s.name && s.name->find(text) != std::string::npos) found.push_back(s);
    return found;
}

std::shared_ptr<ResourceSource> sessionResources(std::shared_ptr<TunnelServerNIOSession> session) {
    // Each call makes a new adapter that shares ownership of the session.
    return std::make_shared<SessionResources>(std::move(session));
}

}  // namespace zelqa
