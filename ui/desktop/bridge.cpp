/*
 * Parses the page's message text, asks the command authority about the named command and its
 * origin, and only then runs it. handle_message feeds handle_call, which sends names starting with
 * "plugin:" to handle_builtin and other names to invoke_handler. The built-in services succeed
 * with JSON text and fail with plain message text. The readers near the top turn loosely typed
 * arguments into option structs before a dialog sees them. A dialog may answer after the call has
 * returned, so its completion holds its own copies of the reply channel and of what it needs to
 * form the answer.
 */
#include "ui/desktop/bridge.h"

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "ui/desktop/app_context.h"
#include "ui/desktop/commands.h"
#include "ui/desktop/events.h"

namespace kiv::desktop {

namespace {

// An absent member and one of another type both give nullopt, so callers can't tell the two apart;
// builtin_argument_error words its message to cover both.
std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
    const auto* value = object.find(key);
    if (value == nullptr || value->if_string() == nullptr)
        return std::nullopt;
    return *value->if_string();
}

// Only a JSON true counts: an absent member, false and the text "true" all come out as false, with
// no error.
bool bool_member(const json::Value& object, std::string_view key) {
    const auto* value = object.find(key);
    return value != nullptr && value->if_boolean() != nullptr && *value->if_boolean();
}

// A number sent as text, such as "7", gives nullopt like an absent member. Zero is a valid result,
// so callers must test the optional and not the number.
std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
    const auto* value = object.find(key);
    if (value == nullptr || value->if_unsigned() == nullptr)
        return std::nullopt;
    return *value->if_unsigned();
}

// For key "plugin:opener|open_url" and what "url" the text reads: invalid args `url` for command
// `plugin:opener|open_url`: missing or of the wrong type.
CoreError builtin_argument_error(std::string_view key, std::string_view what) {
    return CoreError::other("invalid args `" + std::string(what) + "` for command `" + std::string(key) +
                            "`: missing or of the wrong type");
}

// Named button sets and the custom forms the page's message box may ask for.
Result<std::vector<std::string>> read_buttons(const json::Value* buttons) {
    // Every successful return holds at least one label. The completion in handle_builtin depends
    // on this when it falls back to the last label.
    if (buttons == nullptr || buttons->is_null())
        return std::vector<std::string>{"Ok"};
    if (const auto* name = buttons->if_string()) {
        if (*name == "Ok")
            return std::vector<std::string>{"Ok"};
        if (*name == "OkCancel")
            return std::vector<std::string>{"Ok", "Cancel"};
        if (*name == "YesNo")
            return std::vector<std::string>{"Yes", "No"};
        if (*name == "YesNoCancel")
            return std::vector<std::string>{"Yes", "No", "Cancel"};
        return CoreError::other("unknown message buttons " + *name);
    }
    // A custom form is an object with exactly one member: the key names the form, the value holds
    // its labels. The size test also makes reading begin() valid.
    const auto* object = buttons->if_object();
    if (object == nullptr || object->size() != 1)
        return CoreError::other("unknown message buttons");
    const auto& [form, labels] = *object->begin();
    // The labels are gathered before the form is judged, so {"Other":[1]} is refused for its label
    // and not for its form. A value that is neither text nor array leaves texts empty and fails
    // the count below.
    std::vector<std::string> texts;
    if (const auto* single = labels.if_string())
        texts.push_back(*single);
    else if (const auto* list = labels.if_array())
        for (const auto& label : *list) {
            if (label.if_string() == nullptr)
                return CoreError::other("message button labels must be texts");
            texts.push_back(*label.if_string());
        }
    // The form fixes how many labels must come with it. {"OkCustom":"Fine"} gives one text against
    // wanted 1 and passes; {"OkCancelCustom":["Apply"]} gives one against 2 and is refused. An
    // unknown form gets 0, which is tested separately because an empty label list would otherwise
    // match it.
    const std::size_t wanted = form == "OkCustom"            ? 1
                               : form == "OkCancelCustom"    ? 2
                               : form == "YesNoCancelCustom" ? 3
                                                             : 0;
    if (wanted == 0 || texts.size() != wanted)
        return CoreError::other("unknown message buttons " + form);
    return texts;
}

// The success value is sent as it stands, so it must already be JSON text; an error is sent as its
// display text.
void reply_with(const ReplyChannel& reply, const Result<std::string>& outcome) {
    if (outcome.has_value())
        reply(Reply::success(outcome.value()));
    else
        reply(Reply::failure(outcome.error().display()));
}

} // namespace

// Lenient inside the record: members of the wrong type count as absent and keep their defaults.
// Only an `options` value that is neither null nor an object is an error.
Result<OpenDialogOptions> read_open_dialog_options(const json::Value& args) {
    OpenDialogOptions options;
    const auto* record = args.find("options");
    if (record == nullptr || record->is_null())
        return options;
    if (!record->is_object())
        return builtin_argument_error("plugin:dialog|open", "options");
    options.title = string_member(*record, "title");
    options.directory = bool_member(*record, "directory");
    options.multiple = bool_member(*record, "multiple");
    options.default_path = string_member(*record, "defaultPath");
    // A filter without a name is kept with an empty one, and extensions that aren't texts are
    // skipped, so ["zip", 5] yields just "zip".
    if (const auto* filters = record->find("filters"); filters && filters->if_array())
        for (const auto& filter : *filters->if_array()) {
            FileFilter entry;
            entry.name = string_member(filter, "name").value_or("");
            if (const auto* extensions = filter.find("extensions"); extensions && extensions->if_array())
                for (const auto& extension : *extensions->if_array())
                    if (extension.if_string())
                        entry.extensions.push_back(*extension.if_string());
            options.filters.push_back(std::move(entry));
        }
    return options;
}

// Unlike the open dialog's options, these members stand directly in args, and `message` is
// required.
Result<MessageOptions> read_message_options(const json::Value& args) {
    MessageOptions options;
    auto message = string_member(args, "message");
    if (!message)
        return builtin_argument_error("plugin:dialog|message", "message");
    options.message = std::move(*message);
    options.title = string_member(args, "title");
    // An absent or unknown kind falls back to Info, whereas unknown buttons are an error: the
    // reply is a button's label, so the set can't be guessed.
    const auto kind = string_member(args, "kind").value_or("info");
    options.kind = kind == "warning" ? MessageKind::Warning
                   : kind == "error" ? MessageKind::Error
                                     : MessageKind::Info;
    options.buttons = TRY(read_buttons(args.find("buttons")));
    return options;
}

// Each refusal here replies and returns at once; otherwise the channel is moved on to handle_call,
// which then owes the answer.
void Bridge::handle_message(const CallOrigin& origin, std::string_view message_text, ReplyChannel reply) {
    auto message = json::parse_json_value(message_text);
    if (message.is_error()) {
        reply(Reply::failure("invalid IPC message: " + message.error().display()));
        return;
    }
    // The member is looked up before the object test, so a message such as [] reaches find too.
    // The test below then turns it away with the same text as a missing or non-text `cmd`.
    const auto command = string_member(message.value(), "cmd");
    if (!message.value().is_object() || !command) {
        reply(Reply::failure("invalid IPC message: the member `cmd` must be a text"));
        return;
    }
    // Absent args become an empty object, so commands without arguments can be called with `cmd`
    // alone.
    const auto* args = message.value().find("args");
    handle_call(origin, *command, args != nullptr ? *args : json::Value(json::Value::Object{}),
                std::move(reply));
}

void Bridge::handle_call(const CallOrigin& origin, const std::string& command, const json::Value& args,
                         ReplyChannel reply) {
    // The authority is asked before any lookup, so a refused origin gets the same kind of answer
    // whether or not the command exists.
    if (auto refusal = m_handle.context->authority->refusal(command, origin)) {
        reply(Reply::failure(*refusal));
        return;
    }
    // The prefix alone decides the route: an unknown "plugin:" name never falls through to the
    // application's commands.
    if (command.starts_with("plugin:")) {
        handle_builtin(command, args, std::move(reply));
        return;
    }
    auto settle = reply; // invoke_handler takes the channel only when it owns the call
    // invoke_handler takes its channel by value, so the moved copy is used up even when no command
    // matches. The untouched reply is what still carries the not-found answer.
    if (!invoke_handler(m_handle, command, args, std::move(settle)))
        reply(Reply::failure("Command " + command + " not found"));
}

// A chain of exact name matches; each branch must return after settling, or the final refusal
// would answer the call a second time.
void Bridge::handle_builtin(const std::string& key, const json::Value& args, ReplyChannel reply) {
    if (key == "plugin:app|version") {
        reply(Reply::success(
            json::to_compact_json(format_semantic_version(m_handle.context->package_info.version))));
        return;
    }
    if (key == "plugin:event|listen") {
        const auto event = string_member(args, "event");
        const auto handler = unsigned_member(args, "handler");
        if (!event || !handler) {
            // Names the first argument that failed: with both missing, `event` is reported.
            reply(Reply::failure(builtin_argument_error(key, event ? "handler" : "event").display()));
            return;
        }
        const auto id = m_handle.events->listen(*event, *handler);
        // The decimal digits of the id are already a JSON number, so no writer is needed. The page
        // sends the same number back as `eventId` to unlisten.
        reply(Reply::success(std::to_string(id)));
        return;
    }
    if (key == "plugin:event|unlisten") {
        const auto event = string_member(args, "event");
        const auto id = unsigned_member(args, "eventId");
        if (!event || !id) {
            reply(Reply::failure(builtin_argument_error(key, event ? "eventId" : "event").display()));
            return;
        }
        m_handle.events->unlisten(*event, static_cast<std::uint32_t>(*id));
        reply(Reply::success("null"));
        return;
    }
    if (key == "plugin:opener|open_url") {
        const auto url = string_member(args, "url");
        if (!url) {
            reply(Reply::failure(builtin_argument_error(key, "url").display()));
            return;
        }
        // The scope is checked before the launcher is looked for, so an address outside it gets
        // the refusal even where links can't be opened.
        if (auto refusal = m_handle.context->authority->url_refusal(*url)) {
            reply(Reply::failure(*refusal));
            return;
        }
        if (!m_handle.launch_uri) {
            reply(Reply::failure("Opening links is not available here"));
            return;
        }
        // Launching yields no value, so success is turned into the JSON text null and the error is
        // carried over for reply_with.
        auto launched = m_handle.launch_uri(*url);
        reply_with(reply, launched.has_value() ? Result<std::string>(std::string("null"))
                                               : Result<std::string>(launched.release_error()));
        return;
    }
    if (key == "plugin:dialog|open") {
        auto options = read_open_dialog_options(args);
        // A bad argument takes precedence over a missing dialog: the message below tests the
        // options first.
        if (options.is_error() || !m_dialogs.open) {
            reply(Reply::failure(options.is_error() ? options.error().display()
                                                    : "Dialogs are not available here"));
            return;
        }
        // Read before release_value gives the options away, since the completion still needs it to
        // shape the answer.
        const bool multiple = options.value().multiple;
        // Cancelling gives null in both modes. Otherwise the request decides the shape, not the
        // number of paths: with multiple set, one chosen path is still sent as an array.
        m_dialogs.open(options.release_value(), [reply, multiple](std::vector<std::string> paths) {
            if (paths.empty())
                reply(Reply::success("null"));
            else if (multiple)
                reply(Reply::success(json::to_compact_json(paths)));
            else
                reply(Reply::success(json::to_compact_json(paths.front())));
        });
        return;
    }
    if (key == "plugin:dialog|message") {
        auto options = read_message_options(args);
        if (options.is_error() || !m_dialogs.message) {
            reply(Reply::failure(options.is_error() ? options.error().display()
                                                    : "Dialogs are not available here"));
            return;
        }
        // Copied before the options are released, because the completion turns the pressed index
        // back into a label. With Yes and No, index 0 answers "Yes", while none or an index of 2
        // answers "No".
        const auto labels = options.value().buttons;
        m_dialogs.message(options.release_value(), [reply, labels](std::optional<std::size_t> pressed) {
            // A box closed without a button counts as its last (cancelling) button.
            const std::size_t index = pressed && *pressed < labels.size() ? *pressed : labels.size() - 1;
            reply(Reply::success(json::to_compact_json(labels[index])));
        });
        return;
    }
    // Admitted by the permission list, but this shell has no module behind it.
    reply(Reply::failure("Command " + key + " is not available in this application"));
}

} // namespace kiv::desktop
