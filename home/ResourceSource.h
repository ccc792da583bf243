// What the home page and its two sheets need of the controller session: the resource lists it
// holds and the requests that change them. The program hands them the session itself
// (sessionResources); tests may hand them a recorder.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ModelRecords.h"

namespace zelqa {

class TunnelServerNIOSession;

class ResourceSource {
public:
    virtual ~ResourceSource() = default;
    // Copies of the session's newest lists (safe from any thread).
    virtual std::vector<ServiceContent> serviceList() const = 0;
    virtual std::vector<ResGroupContent> resgroupsList() const = 0;
    virtual std::vector<ServiceContent> applyServiceList() const = 0;
    virtual bool resapplyauth() const = 0;
    virtual std::optional<std::string> accesskey() const = 0;
    // A blocking notice is on screen: overlays let every click through. One such notice at a
    // time across the windows: who shows one sets it, and clears it when the notice goes.
    virtual bool alarmShow() const = 0;
    virtual void setAlarmShow(bool shown) = 0;

    // Requests; each answer arrives as the session's notifications.
    virtual void addCommonResV2(const std::vector<std::string>& resid) = 0;
    virtual void delCommonResV2(const std::vector<std::string>& resid) = 0;
    virtual void addCommonResource(const std::vector<std::string>& resid) = 0;
    virtual void singleLogin(const std::string& appcode, const std::string& link,
                             const std::string& resid) = 0;
    virtual void visibleres() = 0;
    virtual void applyres(const std::vector<std::string>& resid, const std::string& type) = 0;
    virtual void loginlogo() = 0;
    virtual void syslogo() = 0;
};

// The search of both sheets: the entries of `list` whose name holds `text` (case-sensitive), in list
// order; entries without a name never match. An empty `text` is no search (nullopt, logged).
std::optional<std::vector<ServiceContent>> sheetSearch(const std::vector<ServiceContent>& list,
                                                       const std::string& text);

// The session as a ResourceSource; the session lives as long as the result.
std::shared_ptr<ResourceSource> sessionResources(std::shared_ptr<TunnelServerNIOSession> session);

}  // namespace zelqa
