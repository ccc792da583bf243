// The contact sheet every window's screens are drawn onto, and the screen sets of each area.
// An area adds its states as one function `shoot<Area>(Sheet&)` in a file of its own under
// tools/screens/, listed in screens_main.cpp.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QString>
#include <QTextStream>
#include <QWidget>

#include <iostream>
#include <vector>

#include "ui/Look.h"

namespace zelqa {
class TunnelServerNIOSession;
}

namespace zelqa::screens {

struct Shot {
    QString file;
    QString caption;
};

class Sheet {
public:
    explicit Sheet(QString folder) : folder_(std::move(folder)) {}
    void save(QWidget* w, const QString& name, const QString& caption) {
        settle();
        save(w->grab(), name, caption);
    }
    void save(const QPixmap& pixmap, const QString& name, const QString& caption) {
        const QString file = name + ".png";
        if (!pixmap.save(folder_ + "/" + file))
            std::cerr << "zelqa-screens: cannot write " << file.toStdString() << "\n";
        shots_.push_back({file, caption});
    }
    bool writeIndex() const {
        QFile f(folder_ + "/index.html");
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        QTextStream out(&f);
        out << "<!doctype html><meta charset=\"utf-8\"><title>Zelqa screens</title>\n"
               "<style>body{font-family:sans-serif;background:#eee}figure{display:inline-block;margin:12px;"
               "vertical-align:top;background:#fff;padding:8px}img{max-width:600px;border:1px solid #ccc}"
               "figcaption{font-size:13px;margin-top:4px}</style>\n<h1>Zelqa screens</h1>\n";
        for (const auto& s : shots_)
            out << "<figure><a href=\"" << s.file << "\"><img src=\"" << s.file << "\"></a><figcaption>"
                << s.caption.toHtmlEscaped() << " <code>" << s.file << "</code></figcaption></figure>\n";
        return true;
    }
    static void settle(int ms = 60) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Without a running event loop, contents swapped out with deleteLater() would live on and
        // keep answering notifications after the state they point at is gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private:
    QString folder_;
    std::vector<Shot> shots_;
};

// Saves `window` with the alert it shows now drawn over it, as the window shows it (undimmed),
// then closes the alert.
void saveWithAlert(Sheet& sheet, QWidget* window, const QString& name, const QString& caption);
// The alert (the box AlertPresenter opens) over `window` now, if any.
QWidget* openAlert(QWidget* window);
// `page` dimmed (when `dim`), with `front` (a dialog or popup of its window) drawn where it stands
// on the screen as it draws itself (a desktop without a compositor adds no edge or shadow); the
// picture grows to hold a box that reaches beyond the page.
QPixmap withDialog(QWidget* page, QWidget* front, bool dim = true);
// `page` with `front` (a box or sheet that opens over it) drawn centred, `top` from its top edge,
// behind a light shade.
inline QPixmap withFront(QWidget* page, const QPixmap& front, int top) {
    QPixmap shot = page->grab();
    QPainter p(&shot);
    p.fillRect(shot.rect(), look::scrim);
    p.drawPixmap((shot.width() - front.width()) / 2, top, front);
    return shot;
}

// One function per area; each leaves no window open behind it.
void shootSharedWidgets(Sheet& sheet);
void shootSignin(Sheet& sheet);
void shootProfiles(Sheet& sheet);
void shootHome(Sheet& sheet);
// The home shots' resources, `count` of them in `groupCount` groups, given to `session`.
void fillSampleResources(TunnelServerNIOSession& session, int count, int groupCount);
void shootSigninFlow(Sheet& sheet);
void shootMainWindow(Sheet& sheet);
void shootAccount(Sheet& sheet);
void shootStore(Sheet& sheet);
// `page` with the window-modal box open over `window` drawn where it opens; the box is then closed
// with `boxResult` (the index of the button chosen).
QPixmap withBox(QWidget* page, QWidget* window, int boxResult = 0);
void shootAccountWindows(Sheet& sheet);
void shootMainWindowActions(Sheet& sheet);
void shootSecondFactor(Sheet& sheet);
void shootDevices(Sheet& sheet);
void shootQrSignin(Sheet& sheet);
void shootWebSignin(Sheet& sheet);

}  // namespace zelqa::screens
