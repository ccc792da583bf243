// A stand-in for the main content in the sign-in tests: the window shows it once a sign-in has
// succeeded, saying who is signed in. The product shows the main page instead.
#pragma once

#include <string>

class QWidget;

namespace zelqa {

// A page named "SDPRootViewController" saying that `account` is signed in.
QWidget* signedInPage(const std::string& account);

}  // namespace zelqa
