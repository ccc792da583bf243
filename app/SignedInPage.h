// The content the window shows once a sign-in has succeeded, until the main page takes its place:
// who is signed in, on the page colour.
#pragma once

#include <string>

class QWidget;

namespace zelqa {

// A page named "SDPRootViewController" saying that `account` is signed in.
QWidget* signedInPage(const std::string& account);

}  // namespace zelqa
