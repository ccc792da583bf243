// The controller's access-policy notice as the access-policy sheet shows it: the prompt with its
// web addresses, the items in which this device does not conform, the suggested solution and the
// policy's name. Plain data and text handling; the sheet's widget draws it.
#pragma once

#include <cstddef>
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

}  // namespace zelqa
