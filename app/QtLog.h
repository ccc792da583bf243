// Qt's own messages (its warnings about the display, fonts, plugins) as lines of the application's
// log, with its time stamp and level, instead of bare lines on standard error.
#pragma once

namespace zelqa {

// Installs the handler for the whole process; call once, after nothing and before the
// QApplication, so that its start-up messages come the same way.
void routeQtMessagesToLog();

}  // namespace zelqa
