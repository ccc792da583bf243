// The controller's access-policy notice as the access-policy sheet shows it: the prompt with its
// web addresses, the items in which this device does not conform, the suggested solution and the
// policy's name. Plain data and text handling, free of Qt (the sign-in logic and the main window's
// logic fill it); the sheet's widget draws it.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelqa {

struct AccessPolicyNotice {
    std::string prompttitle;
    std::vector<nlohmann::json> nonconformity;
    std::string solution;
    std::string policyname;  // the sheet's title
    bool showDetail = true;  // heading, line and item list shown

    // From the "content" of an "accesspolicy" notification: a missing key or a value of another
    // type reads as empty ("showdetail": true when missing or not a Boolean).
    static AccessPolicyNotice fromContent(const nlohmann::json& content);
};

// The item list's text: each item's text when it is a JSON text (nothing for any other value),
// each followed by one line break.
std::string nonconformityText(const std::vector<nlohmann::json>& items);

// One web address in the prompt, as byte offsets into the (UTF-8) text.
struct PromptLink {
    std::size_t start = 0;
    std::size_t length = 0;
    std::string url;
    bool operator==(const PromptLink&) const = default;
};

// The addresses of the prompt that become clickable links: matches of
// "(https?|ftp|file)://[A-Za-z0-9+&@#/%?=~_|!:,.;]+[A-Za-z0-9+&@#/%=~_|]" (scheme in any case)
// whose scheme is http or https. ftp and file addresses stay plain text: opening a file address
// could start a local program, and the controller's text is outside input.
std::vector<PromptLink> promptLinks(const std::string& text);

// ---- Definitions
namespace notice_detail {

inline std::string textOf(const nlohmann::json& content, const char* key) {
    if (!content.is_object()) return {};
    const auto it = content.find(key);
    return it != content.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace notice_detail

inline AccessPolicyNotice AccessPolicyNotice::fromContent(const nlohmann::json& content) {
    AccessPolicyNotice n;
    n.prompttitle = notice_detail::textOf(content, "prompttitle");
    n.solution = notice_detail::textOf(content, "solution");
    n.policyname = notice_detail::textOf(content, "policyname");
    if (content.is_object()) {
        if (const auto it = content.find("nonconformity"); it != content.end() && it->is_array())
            n.nonconformity.assign(it->begin(), it->end());
        if (const auto it = content.find("showdetail"); it != content.end() && it->is_boolean())
            n.showDetail = it->get<bool>();
    }
    return n;
}

inline std::string nonconformityText(const std::vector<nlohmann::json>& items) {
    std::string text;
    for (const auto& item : items) {
        if (item.is_string()) text += item.get_ref<const std::string&>();
        text += '\n';
    }
    return text;
}

inline std::vector<PromptLink> promptLinks(const std::string& text) {
    // Letters of the scheme in either case; the rest of the pattern already names both cases.
    // The character classes are ASCII only, so a match never takes part of a multi-byte letter.
    static const std::regex address(
        "([Hh][Tt][Tt][Pp][Ss]?|[Ff][Tt][Pp]|[Ff][Ii][Ll][Ee])://"
        "[A-Za-z0-9+&@#/%?=~_|!:,.;]+[A-Za-z0-9+&@#/%=~_|]");
    std::vector<PromptLink> links;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), address); it != std::sregex_iterator();
         ++it) {
        const std::string scheme = notice_detail::lowered((*it)[1].str());
        if (scheme != "http" && scheme != "https") continue;
        links.push_back(PromptLink{static_cast<std::size_t>(it->position(0)),
                                   static_cast<std::size_t>(it->length(0)), it->str(0)});
    }
    return links;
}

}  // namespace zelqa
