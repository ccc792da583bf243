// SIGTERM and SIGINT as a Qt signal on the GUI thread, so they take the same way out as the quit
// item: the handler only writes a byte to a socket the event loop watches, and counts the signal
// for a way out that waits where the loop no longer runs.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace zelqa {

class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

    // How many SIGTERM or SIGINT have come since the first StopSignals was made; from any thread.
    static unsigned taken();

signals:
    void received(const char* name);

private:
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace zelqa
