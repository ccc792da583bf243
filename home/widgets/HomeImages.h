// The images the home page and its sheets name, drawn by the client, and the icons the
// controller serves from web addresses, fetched off the GUI thread.
#pragma once

#include <QObject>
#include <QPixmap>
#include <QString>

#include <functional>

namespace zelqa {

// An image by the design's name at `size`: the tile backgrounds ("item_bg", "item_bg_sel"), the
// stars ("收藏", "未收藏"), "新添加", the group-bar arrows ("箭头L", "箭头L2", "箭头R", "箭头R2"),
// the check marks ("未勾选", "勾选", "移除") and the default icon "#sdp_icondef". Any other name is
// a resource icon: a coloured square with the name's first character.
QPixmap homeImage(const QString& name, QSize size);

// Icons served from http(s) addresses: at most kMaxIconBytes and kMaxIconSide pixels a side,
// fetched and decoded on a background thread, kept for the life of the process.
class ResourceIcons {
public:
    static constexpr int kMaxIconBytes = 256 * 1024;
    static constexpr int kMaxIconSide = 1024;

    // The icon for `address` at `size` when it has arrived; a null pixmap otherwise, in which case
    // the fetch is started (once per address) and `ready` runs on the GUI thread when the icon
    // arrives, unless `context` is gone by then. An address that is not http(s), or an answer that
    // is not a bounded image, gives no icon and no call. GUI thread only.
    static QPixmap icon(const QString& address, QSize size, QObject* context, std::function<void()> ready);
    // The decoded icon of fetched bytes, or a null image (oversized or not an image). Any thread.
    static QImage decode(const QByteArray& bytes);
};

}  // namespace zelqa
