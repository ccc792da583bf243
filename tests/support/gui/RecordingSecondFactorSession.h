// A second-factor session that answers with the state a test gave it and records what the panel
// asked of it, in order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/SecondFactorLogic.h"

namespace zelqa::test {

struct RecordingSession : SecondFactorSession {
    SecondFactorState s;
    std::vector<std::string> calls;
    SecondFactorState state() const override { return s; }
    std::optional<std::string> sharedKey() const override { return s.sharedKey; }
    void send(CodeRequest r, const std::string& code) override {
        calls.push_back(std::string(toString(r)) + ":" + code);
    }
    void askSharedKey() override { calls.push_back("askSharedKey"); }
    void closeCtlSession() override { calls.push_back("closeCtlSession"); }
    void resetAuthProcess() override { calls.push_back("resetAuthProcess"); }
    void endDeviceChange() override { calls.push_back("endDeviceChange"); }
};

}  // namespace zelqa::test
