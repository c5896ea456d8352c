#pragma once

// The page's one entry point: a message {"cmd": …, "args": {…}} from the bridge script. The
// call is checked against the command authority, then goes to a built-in service
// ("plugin:<module>|<command>") or to the application's commands; every path settles the
// reply exactly once.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "ui/desktop/app_handle.h"
#include "ui/desktop/permissions.h"

namespace kiv::desktop {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct OpenDialogOptions {
    std::optional<std::string> title;
    bool directory = false;
    bool multiple = false;
    std::vector<FileFilter> filters;
    std::optional<std::string> default_path;
};

enum class MessageKind { Info, Warning, Error };

struct MessageOptions {
    std::string message;
    std::optional<std::string> title;
    MessageKind kind = MessageKind::Info;
    std::vector<std::string> buttons; // labels, left to right; the reply is the pressed label
};

// The window's native dialogs, asynchronous: each answers through its completion exactly once.
struct DialogHost {
    // The chosen paths; empty when the user cancelled.
    std::function<void(OpenDialogOptions, std::function<void(std::vector<std::string>)>)> open;
    // The index of the pressed button; none when the box was dismissed.
    std::function<void(MessageOptions, std::function<void(std::optional<std::size_t>)>)> message;
};

Result<OpenDialogOptions> read_open_dialog_options(const json::Value& args);
Result<MessageOptions> read_message_options(const json::Value& args);

class Bridge {
public:
    Bridge(AppHandle handle, DialogHost dialogs)
        : m_handle(std::move(handle)), m_dialogs(std::move(dialogs)) {}

    void handle_message(const CallOrigin& origin, std::string_view message_text, ReplyChannel reply);
    // The same, for a call already taken apart.
    void handle_call(const CallOrigin& origin, const std::string& command, const json::Value& args,
                     ReplyChannel reply);

    const AppHandle& handle() const { return m_handle; }

private:
    void handle_builtin(const std::string& key, const json::Value& args, ReplyChannel reply);

    AppHandle m_handle;
    DialogHost m_dialogs;
};

} // namespace kiv::desktop
