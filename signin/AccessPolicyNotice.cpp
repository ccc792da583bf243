/*
 * Turns the controller's JSON notice into plain fields and prepares the two texts that need work
 * before they are drawn. fromContent() checks each value's type before reading it, so malformed
 * content leaves defaults in place and does not throw. nonconformityText() then flattens the item
 * list, and promptLinks() finds the clickable parts of the prompt. None of them keeps mutable
 * state, so they can run in any order.
 */
#include "signin/AccessPolicyNotice.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace zelqa {

using nlohmann::json;

namespace {

std::string textOf(const json& content, const char* key) {
    if (!content.is_object()) return {};
    const auto it = content.find(key);
    return it != content.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string lowered(std::string text) {
    // tolower() is undefined for negative values, which a plain char may hold for bytes of
    // multi-byte letters; hence the unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

AccessPolicyNotice AccessPolicyNotice::fromContent(const json& content) {
    AccessPolicyNotice n;
    n.prompttitle = textOf(content, "prompttitle");
    n.solution = textOf(content, "solution");
    n.policyname = textOf(content, "policyname");
    if (content.is_object()) {
        if (const auto it = content.find("nonconformity"); it != content.end() && it->is_array())
            n.nonconformity.assign(it->begin(), it->end());
        if (const auto it = content.find("showdetail"); it != content.end() && it->is_boolean())
            n.showDetail = it->get<bool>();
    }
    return n;
}

std::string nonconformityText(const std::vector<json>& items) {
    std::string text;
    for (const auto& item : items) {
        if (item.is_string()) text += item.get_ref<const std::string&>();
        // Added outside the type check, so an item that is not text still takes a line: "a", 5,
        // "b" give "a\n\nb\n".
        text += '\n';
    }
    return text;
}

std::vector<PromptLink> promptLinks(const std::string& text) {
    // Letters of the scheme in either case; the rest of the pattern already names both cases.
    // The character classes are ASCII only, so a match never takes part of a multi-byte letter.
    static const std::regex address(
        "([Hh][Tt][Tt][Pp][Ss]?|[Ff][Tt][Pp]|[Ff][Ii][Ll][Ee])://"
        "[A-Za-z0-9+&@#/%?=~_|!:,.;]+[A-Za-z0-9+&@#/%=~_|]");
    std::vector<PromptLink> links;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), address); it != std::sregex_iterator();
         ++it) {
        const std::string scheme = lowered((*it)[1].str());
        if (scheme != "http" && scheme != "https") continue;
        links.push_back(PromptLink{static_cast<std::size_t>(it->position(0)),
                                   static_cast<std::size_t>(it->length(0)), it->str(0)});
    }
    return links;
}

}  // namespace zelqa
