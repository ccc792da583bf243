// What a user answered an alert, as the windows hand it to the logic classes (which link no Qt).
#pragma once

namespace zelqa {

// The alert's first button (确定, or a notice's one button 知道了) or its second (取消). Closing an
// alert by its ×, Escape or its window answers its last button: `cancelled` for a question,
// `confirmed` for a notice.
enum class AlertAnswer { confirmed, cancelled };

}  // namespace zelqa
