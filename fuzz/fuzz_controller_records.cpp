// Controller answers of any shape through every record parser: none may fail or crash.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/DeviceRecords.h"
#include "core/JsonRead.h"
#include "core/ModelRecords.h"
#include "platform/JsonParse.h"

// Parses the input once and hands the tree whole to the answer parser and its "content" member to
// the record parsers, judging no result, so that a finding is a crash or an exception that
// escapes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json answer = zelqa::parseOutsideJson(text);
    if (answer.is_discarded()) return 0;
    // Neither the answer's kind nor the member's presence is checked first, so a bare number such
    // as 5 goes through the lookup and the parsers after it too.
    const nlohmann::json& content = zelqa::jsonMember(answer, "content");
    (void)zelqa::parseObtainContent(answer);
    (void)zelqa::parseServiceContent(content);
    (void)zelqa::parseApmainacctlist(content);
    (void)zelqa::parseDeviceModel(content);
    (void)zelqa::parseSocks5Response(content);
    (void)zelqa::parseMenu(content);
    (void)zelqa::parseWatermark(content);
    (void)zelqa::parsePolicycondition(content);
    // The check runs even when no list was found, then with no rules; a "baseline" of [{}, 7]
    // gives it two, one of them built from a number.
    std::vector<zelqa::Baseline> rules;
    if (const auto& list = zelqa::jsonMember(content, "baseline"); list.is_array())
        for (const auto& element : list) rules.push_back(zelqa::parseBaseline(element));
    (void)zelqa::checkBaseline(rules);
    // Each element of a list answer, as the list handlers take them.
    if (content.is_array())
        for (const auto& element : content) {
            (void)zelqa::parseServiceContent(element);
            (void)zelqa::parseDeviceModel(element);
            (void)zelqa::parseSocks5Response(element);
            (void)zelqa::parseMenu(element);
            (void)zelqa::parseBaseline(element);
        }
    return 0;
}
