// A ResourceSource for the home page's model tests: lists the test sets, requests recorded in
// order.
#pragma once

#include <string>
#include <vector>

#include "home/ResourceSource.h"

namespace zelqa::test {

// Answers come from public fields that the test fills in, and a call that asks for something only
// appends a Request with a command text and its arguments. Asking changes no answer: after
// addCommonResV2 the services still read as the test left them. There is no lock, so fields and
// calls belong on one thread unless the test orders them itself.
class RecordingResources : public ResourceSource {
public:
    struct Request {
        std::string command;
        std::vector<std::string> args;
        // Compares member by member, so a test can hold the whole list against an expected one;
        // the order of the arguments counts.
        bool operator==(const Request&) const = default;
    };

    std::vector<ServiceContent> services, applyServices;
    std::vector<ResGroupContent> groups;
    bool applyAuth = false;
    std::optional<std::string> key;
    bool alarm = false;
    std::vector<Request> requests;

    std::vector<ServiceContent> serviceList() const override { return services; }
    std::vector<ResGroupContent> resgroupsList() const override { return groups; }
    std::vector<ServiceContent> applyServiceList() const override { return applyServices; }
    bool resapplyauth() const override { return applyAuth; }
    std::optional<std::string> accesskey() const override { return key; }
    bool alarmShow() const override { return alarm; }
    // Kept as state and not as a request: the next alarmShow() answers with it.
    void setAlarmShow(bool shown) override { alarm = shown; }

    void addCommonResV2(const std::vector<std::string>& resid) override {
        requests.push_back({"addcomresV2", resid});
    }
    void delCommonResV2(const std::vector<std::string>& resid) override {
        requests.push_back({"delcomresV2", resid});
    }
    void addCommonResource(const std::vector<std::string>& resid) override {
        requests.push_back({"addcomres", resid});
    }
    void singleLogin(const std::string& appcode, const std::string& link, const std::string& resid) override {
        requests.push_back({"ssoV2", {appcode, link, resid}});
    }
    void visibleres() override { requests.push_back({"visibleres", {}}); }
    void applyres(const std::vector<std::string>& resid, const std::string& type) override {
        auto args = resid;
        // The type goes in front of the ids: ids {"a", "b"} with type "t" are recorded as {"t",
        // "a", "b"}.
        args.insert(args.begin(), type);
        requests.push_back({"applyres", args});
    }
    void loginlogo() override { requests.push_back({"loginlogo", {}}); }
    void syslogo() override { requests.push_back({"syslogo", {}}); }
};

// A resource as the controller's parser makes it.
inline ServiceContent resource(const std::string& resid, const std::string& name, bool common = false,
                               std::optional<std::string> groupid = std::nullopt,
                               std::optional<std::string> link = std::nullopt) {
    // Members not set below keep the value the parser gives them for nullptr.
    ServiceContent s = parseServiceContent(nullptr);
    s.resid = resid;
    s.name = name;
    s.common = common;
    // Derived from common, so the flag and the state agree.
    s.state = common ? ResourceOperateState::Selected : ResourceOperateState::Default;
    s.groupid = std::move(groupid);
    s.link = std::move(link);
    return s;
}

}  // namespace zelqa::test
