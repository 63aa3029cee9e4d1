// Every named message the bus carries. Class names are msg_ plus the message name; payload fields
// follow in their fixed order. Display texts and file names are UTF-8 std::string.
// Objects of modules above the bus (views, the favorites tree, parse sessions) travel as pointers
// to forward-declared types, so the bus depends on none of them.
#pragma once

#include "bus/msg.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class YkView;
class YkInfoObserver;
class CSearchView;
struct JsonValue;
namespace Yomiraku {
class Manga;
}

/// Looks a text up by (section, key) in the interface language.
using YkTextLookup = std::function<std::string(std::string_view section, std::string_view key)>;

// Message-box styles and answers; callers and the main frame share these numbers.
namespace YkMsgBox {
inline constexpr int kOk = 0x0;
inline constexpr int kOkCancel = 0x1;
inline constexpr int kYesNoCancel = 0x3;
inline constexpr int kYesNo = 0x4;
inline constexpr int kIconError = 0x10;
inline constexpr int kIconQuestion = 0x20;
inline constexpr int kIconWarning = 0x30;
inline constexpr int kIconInformation = 0x40;
inline constexpr int kDefButton2 = 0x100; // the second button is the default (Enter) one
inline constexpr int kDefButton3 = 0x200;
inline constexpr int kDefButtonMask = 0xF00;
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;
} // namespace YkMsgBox

class msg_add_favorite : public YkMsg {
public:
    static constexpr const char* kName = "add_favorite";
    msg_add_favorite(std::string title, std::string category, std::string address, int viewId)
        : YkMsg(kName), title(std::move(title)), category(std::move(category)), address(std::move(address)),
          viewId(viewId) {}
    std::string title;
    std::string category; // suggested category name, may be empty
    std::string address;
    std::int32_t viewId; // requesting view's subscriber id
};

class msg_add_tab : public YkMsg {
public:
    static constexpr const char* kName = "add_tab";
    explicit msg_add_tab(YkView* view, int imageIndex = 6, std::string title = {})
        : YkMsg(kName), view(view), imageIndex(imageIndex), title(std::move(title)) {}
    YkView* view;
    std::int32_t imageIndex;
    std::string title;
};

class msg_add_ui_tasks : public YkMsg {
public:
    static constexpr const char* kName = "add_ui_tasks";
    struct Task {
        std::int32_t id;
        std::string name;
    };
    explicit msg_add_ui_tasks(std::vector<Task> tasks = {}) : YkMsg(kName), tasks(std::move(tasks)) {}
    std::vector<Task> tasks;
};

class msg_async_work : public YkMsg {
public:
    static constexpr const char* kName = "async_work";
    msg_async_work(YkInfoObserver* work, std::intptr_t argument) : YkMsg(kName), work(work), argument(argument) {}
    YkInfoObserver* work;
    std::intptr_t argument;
};

class msg_close_tab : public YkMsg {
public:
    static constexpr const char* kName = "close_tab";
    explicit msg_close_tab(YkView* view) : YkMsg(kName), view(view) {}
    YkView* view;
};

class msg_command_change : public YkMsg {
public:
    static constexpr const char* kName = "command_change";
    msg_command_change(YkView* view, std::string command) : YkMsg(kName), view(view), command(std::move(command)) {}
    YkView* view;
    std::string command;
};

class msg_downloader_notify : public YkMsg {
public:
    static constexpr const char* kName = "downloader_notify";
    static constexpr int kStarted = 0;
    static constexpr int kStopped = 1;
    explicit msg_downloader_notify(int value) : YkMsg(kName), value(value) {}
    std::int32_t value;
};

class msg_edit_favorite : public YkMsg {
public:
    static constexpr const char* kName = "edit_favorite";
    msg_edit_favorite(JsonValue* favorite, int viewId) : YkMsg(kName), favorite(favorite), viewId(viewId) {}
    JsonValue* favorite; // points into the favorites tree, which keeps owning it
    std::int32_t viewId;
};

class msg_end_dialog : public YkMsg {
public:
    static constexpr const char* kName = "end_dialog";
    explicit msg_end_dialog(int code) : YkMsg(kName), code(code) {}
    std::int32_t code;
};

class msg_execute : public YkMsg {
public:
    static constexpr const char* kName = "execute";
    explicit msg_execute(std::string command) : YkMsg(kName), command(std::move(command)) {}
    std::string command;
};

class msg_favorites_loaded : public YkMsg {
public:
    static constexpr const char* kName = "favorites_loaded";
    msg_favorites_loaded(JsonValue* tree = nullptr, std::vector<std::pair<std::string, JsonValue*>> addressMap = {},
                         bool saveNeeded = false)
        : YkMsg(kName), tree(tree), addressMap(std::move(addressMap)), saveNeeded(saveNeeded ? 1 : 0) {}
    JsonValue* tree; // handed to the receiver, which installs it in the favorites store
    std::vector<std::pair<std::string, JsonValue*>> addressMap; // comic address -> its favorite
    std::uint8_t saveNeeded;
};

class msg_flush_favorites : public YkMsg {
public:
    static constexpr const char* kName = "flush_favorites";
    msg_flush_favorites() : YkMsg(kName) {}
};

class msg_grab : public YkMsg {
public:
    static constexpr const char* kName = "grab";
    struct Volume {
        std::string name;
        std::string address;
    };
    struct Group {
        std::shared_ptr<Yomiraku::Manga> manga; // the comic's parse session, shared with its view
        std::string title;
        std::vector<Volume> volumes;
    };
    msg_grab() : YkMsg(kName) {}

    /// Adds a group for one comic; returns its index.
    int addGroup(std::shared_ptr<Yomiraku::Manga> manga, std::string title);
    /// Adds a volume to a group; false for a bad index or an address already in that group.
    bool addVolume(int group, std::string name, std::string address);

    std::vector<Group> groups;
};

class msg_init_finished : public YkMsg {
public:
    static constexpr const char* kName = "init_finished";
    explicit msg_init_finished(std::string errorInfo = {}) : YkMsg(kName), errorInfo(std::move(errorInfo)) {}
    std::string errorInfo; // narrow text from the server
};

class msg_message_box : public YkMsg {
public:
    static constexpr const char* kName = "message_box";
    /// For posting: the receiver frees the message.
    explicit msg_message_box(std::string text, std::string caption = {}, int style = YkMsgBox::kIconInformation)
        : YkMsg(kName), text(std::move(text)), caption(std::move(caption)), style(style) {}
    /// For sending: the sender keeps the message to read `result`, and deletes it afterwards.
    msg_message_box(KeepTag, std::string text, std::string caption = {}, int style = YkMsgBox::kIconInformation)
        : YkMsg(kName, true), text(std::move(text)), caption(std::move(caption)), style(style) {}
    std::string text;
    std::string caption; // empty: the program name
    std::int32_t style;
    std::int32_t result = -1; // the pressed button (YkMsgBox::kId...)
};

class msg_repair_task : public YkMsg {
public:
    static constexpr const char* kName = "repair_task";
    explicit msg_repair_task(int taskId) : YkMsg(kName), taskId(taskId) {}
    std::int32_t taskId;
};

class msg_search : public YkMsg {
public:
    static constexpr const char* kName = "search";
    msg_search(std::string keyword, std::string kind = {}, CSearchView* view = nullptr)
        : YkMsg(kName), keyword(std::move(keyword)), kind(std::move(kind)), view(view) {}
    std::string keyword;
    std::string kind;  // "n", "a", "na"; empty is taken as "na"
    CSearchView* view; // the search tab to refresh, or null for a new tab
};

class msg_set_active : public YkMsg {
public:
    static constexpr const char* kName = "set_active";
    explicit msg_set_active(YkView* view) : YkMsg(kName), view(view) {}
    YkView* view;
};

class msg_set_info : public YkMsg {
public:
    static constexpr const char* kName = "set_info";
    explicit msg_set_info(std::string text) : YkMsg(kName), text(std::move(text)) {}
    /// Takes the text of `infoKey` in section "Infos", looked up now rather than on delivery.
    msg_set_info(const YkTextLookup& lookup, std::string_view infoKey)
        : YkMsg(kName), text(lookup ? lookup("Infos", infoKey) : std::string()) {}
    std::string text;
};

class msg_set_input_text : public YkMsg {
public:
    static constexpr const char* kName = "set_input_text";
    explicit msg_set_input_text(std::string text, bool selectAll = false)
        : YkMsg(kName), text(std::move(text)), selectAll(selectAll ? 1 : 0) {}
    std::string text;
    std::uint8_t selectAll;
};

class msg_simple_url : public YkMsg {
public:
    static constexpr const char* kName = "simple_url";
    explicit msg_simple_url(std::string address) : YkMsg(kName), address(std::move(address)) {}
    std::string address;
};

class msg_task_pack : public YkMsg {
public:
    static constexpr const char* kName = "task_pack";
    explicit msg_task_pack(int taskId) : YkMsg(kName), taskId(taskId) {}
    std::int32_t taskId;
};

class msg_task_progress : public YkMsg {
public:
    static constexpr const char* kName = "task_progress";
    msg_task_progress(int taskId, int done, int errors, int total)
        : YkMsg(kName), taskId(taskId), done(done), errors(errors), total(total) {}
    std::int32_t taskId;
    std::int32_t done;
    std::int32_t errors;
    std::int32_t total;
};

class msg_task_status : public YkMsg {
public:
    static constexpr const char* kName = "task_status";
    msg_task_status(int taskId, int status, int errors) : YkMsg(kName), taskId(taskId), status(status), errors(errors) {}
    std::int32_t taskId;
    std::int32_t status; // 0 waiting, 2 finished, 3 paused
    std::int32_t errors;
};

class msg_title_change : public YkMsg {
public:
    static constexpr const char* kName = "title_change";
    msg_title_change(YkView* view, std::string title) : YkMsg(kName), view(view), title(std::move(title)) {}
    YkView* view;
    std::string title;
};

class msg_update_cover : public YkMsg {
public:
    static constexpr const char* kName = "update_cover";
    explicit msg_update_cover(std::string cover) : YkMsg(kName), cover(std::move(cover)) {}
    std::string cover; // "file://" + local path, or "noimg.gif"
};

class msg_update_favorite : public YkMsg {
public:
    static constexpr const char* kName = "update_favorite";
    explicit msg_update_favorite(std::string address, int viewId = 0)
        : YkMsg(kName), address(std::move(address)), viewId(viewId) {}
    std::string address;
    std::int32_t viewId; // 0 when no view asked
};

class msg_zip_progress : public YkMsg {
public:
    static constexpr const char* kName = "zip_progress";
    msg_zip_progress(int taskId, int done, int total) : YkMsg(kName), taskId(taskId), done(done), total(total) {}
    /// For a worker that owns one message and sends it again after each step.
    msg_zip_progress(KeepTag, int taskId, int done, int total)
        : YkMsg(kName, true), taskId(taskId), done(done), total(total) {}
    std::int32_t taskId;
    std::int32_t done;
    std::int32_t total;
};
