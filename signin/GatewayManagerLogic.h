// The gateway profile picker apart from its widget: the stored profiles as a list whose row 0
// adds a profile, the current choice, editing and deleting, and the hand-over of the chosen
// profile to the sign-in page when the picker's window closes. The widget implements
// GatewayManagerView and forwards the user's actions.
//
// What a caller may rely on: a stored "currentIndex" outside the list never indexes it (it counts
// as no choice); the placeholder (row 0) is never edited, deleted or stored as "currentModel";
// an unreadable stored list is removed and the picker starts again from the placeholder.
//
// GUI thread only (main queue's thread), like every writer of the profile store.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/GatewayConfigModel.h"
#include "ui/AlertAnswer.h"
#include "ui/Words.h"

namespace zelqa {

class UserDefaults;

class GatewayManagerView {
public:
    virtual ~GatewayManagerView() = default;
    // The list's rows ("新建连接" first, then the profiles' titles) and its height.
    virtual void reloadList(const std::vector<std::string>& rows, int height) = 0;
    virtual void setListVisible(bool visible) = 0;
    // The title bar's label: the current profile's title.
    virtual void setTitleText(const std::string& text) = 0;
    // Opens the editor over the picker: `editIndex` names the profile to change, none adds one.
    // Once the editor has saved, the widget calls editorSaved with `selectSaved`.
    struct EditorRequest {
        std::vector<GatewayConfigModel> configList;
        std::optional<std::size_t> editIndex;
        bool selectSaved = false;  // a saved new profile becomes the current one
    };
    virtual void openEditor(const EditorRequest& request) = 0;
    // The two-button confirmation ("确定" answers AlertAnswer::confirmed).
    virtual void confirm(const std::string& text, std::function<void(AlertAnswer)> done) = 0;
    // The alert sheet "提示" / "知道了".
    virtual void showAlertSheet(const std::string& text) = 0;
    // Closes the picker's window; the widget then reports windowClosing().
    virtual void closeWindow() = 0;
};

class GatewayManagerLogic {
public:
    static constexpr const char* kNewRow = "新建连接";
    static constexpr const char* kNoProfile = words::kNoProfile;
    static constexpr int kRowHeight = 40;
    static constexpr int kMaxListHeight = 120;

    // `selectGwBlock` receives the chosen profile (the placeholder, with no host, for none).
    GatewayManagerLogic(GatewayManagerView& view, UserDefaults& defaults,
                        std::function<void(const GatewayConfigModel&)> selectGwBlock);

    // Loaded once and before each showing: the list and the stored choice.
    void viewDidLoad();
    void viewWillAppear();

    // The title bar's toggle.
    void showGwList(bool on);
    // A row of the list chosen: row 0 adds a profile, any other becomes the current one (stored
    // only by the ensure button).
    void rowSelected(std::size_t row);
    // The edit button: the current profile, or a new one when none (or the placeholder) is current.
    void editGateway();
    // The editor saved: the list is read again; a new profile opened by row 0 becomes current.
    void editorSaved(bool selectSaved, std::size_t savedIndex);
    // A row's delete button; asks first.
    void deleteGatewayConfig(std::size_t row);
    void ensure();
    void cancel();
    // The picker's window is closing (ensure, cancel or its close button): the stored choice goes
    // to the sign-in page, which then asks the controller again.
    void windowClosing();

    const std::vector<GatewayConfigModel>& gwList() const { return gwList_; }
    const GatewayConfigModel& currentModel() const { return currentModel_; }
    std::size_t currentIndex() const { return currentIndex_; }

private:
    void prepareData();
    void selectDefaultGateway();
    // The stored "currentIndex" when it names an element of the list, else 0 (no choice).
    std::size_t storedChoice() const;
    void removeSelectedGateway(std::size_t row, const GatewayConfigModel& profile);

    GatewayManagerView& view;
    UserDefaults& defaults;
    std::function<void(const GatewayConfigModel&)> selectGwBlock;
    std::vector<GatewayConfigModel> gwList_;
    GatewayConfigModel currentModel_;
    std::size_t currentIndex_ = 0;
    // Answers still open (the delete confirmation) hold a weak copy: once this is gone they do nothing.
    std::shared_ptr<GatewayManagerLogic*> self;
};

}  // namespace zelqa
