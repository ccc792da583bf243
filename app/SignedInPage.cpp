/*
 * Builds a fixed page of two labels in a vertical layout, filled in once from the account name and
 * not updated afterwards.
 */
#include "app/SignedInPage.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/AppDelegate.h"
#include "ui/Look.h"
#include "ui/WindowTools.h"

namespace zelqa {

QWidget* signedInPage(const std::string& account) {
    QWidget* page = AppDelegate::emptyPage("SDPRootViewController");
    auto* layout = new QVBoxLayout(page);
    auto* title = new QLabel(QObject::tr("已登录"), page);
    title->setObjectName("signedInTitle");
    title->setFont(designFont(24, true));
    look::apply(title, look::Kind::accentText);
    title->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    auto* who = new QLabel(QObject::tr("当前用户：%1").arg(QString::fromStdString(account)), page);
    who->setObjectName("signedInUser");
    who->setFont(designFont(16));
    look::apply(who, look::Kind::bodyText);
    who->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // Left to guess the format, Qt would render an account name that holds markup instead of
    // showing it as typed.
    who->setTextFormat(Qt::PlainText);
    // Equal stretches above and below keep the two labels vertically centred at any page height.
    layout->addStretch(1);
    layout->addWidget(title);
    layout->addSpacing(12);
    layout->addWidget(who);
    layout->addStretch(1);
    return page;
}

}  // namespace zelqa
