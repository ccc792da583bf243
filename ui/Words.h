// The windows' words: every term and message that more than one window (or more than one piece of
// one window) shows is written here once, so one thing always has one word. Chinese texts use
// full-width punctuation. Plain constants, so the logic classes without Qt use them as well; a widget
// shows one through tr(), the Chinese text being the source.
#pragma once

namespace zelqa::words {

// The product's name is ui/Brand.h's brandName().

// ---- Every alert
inline constexpr const char* kAlertTitle = "提示";
// The one button of a notice.
inline constexpr const char* kGotIt = "知道了";
// The two buttons of a question: 确定 answers AlertAnswer::confirmed, 取消 AlertAnswer::cancelled.
inline constexpr const char* kConfirm = "确定";
inline constexpr const char* kCancel = "取消";
// The close control of every dialog and secondary window (with Escape).
inline constexpr const char* kClose = "关闭";

// ---- Fields several windows ask for
inline constexpr const char* kEnterAddress = "请输入地址";
inline constexpr const char* kNeedPassword = "请输入密码";
inline constexpr const char* kNeedCode = "请输入验证码";
inline constexpr const char* kNoProfile = "请先添加网关配置";
inline constexpr const char* kEnterPort = "请输入端口";
// A port that is not a number from 1 to 65535, in the profile editor and the connection test.
inline constexpr const char* kPortRange = "端口须为1～65535之间的数字";
inline constexpr const char* kCheckNetwork = "请检查网络状况";
// A web address no browser took (the home page, the main window, 帮助 → 隐私政策).
inline constexpr const char* kNoBrowser = "无法打开浏览器，请确认本机已设置默认浏览器";

// ---- Passwords (registration, forgotten password, the password pages)
inline constexpr const char* kPasswordsDiffer = "两次输入的密码不一致";
inline constexpr const char* kCipherFailed = "密码无法加密，请重新输入";

// ---- Sign-in
// The profile chip's words with no profile chosen, and the picker's list button (the no-profile
// hint names the chip by them).
inline constexpr const char* kChooseGateway = "选择网关";
// The sign-in card's title: the same on the password tab whether or not the QR tab was visited.
inline constexpr const char* kPasswordSignIn = "账号登录";
inline constexpr const char* kQrSignIn = "扫码登录";

// ---- Questions
inline constexpr const char* kLogoutQuestion = "是否退出登录";
inline constexpr const char* kDisconnectQuestion = "是否断开连接";

}  // namespace zelqa::words
