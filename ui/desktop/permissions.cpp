/*
 * Decides which commands a page may call and which URLs may be opened for it. Fixed tables of
 * command names are expanded into one manifest per module, with an allow and a deny entry for each
 * command. The main window's capability is then resolved against these manifests into grants
 * listed by command key and URL patterns listed by module. CommandAuthority answers from that
 * resolved form alone, returning a text for a refusal and nullopt for a permission. The steps are
 * joined by names, so identifiers and keys must be built by the same helpers throughout.
 */
#include "ui/desktop/permissions.h"

#include <algorithm>

namespace kiv::desktop {

namespace {

// One module's raw data. A name in default_group must also stand in commands, because resolving
// looks up its allow entry with at(), which throws when there is none. The views point at string
// literals, so they stay valid for the whole run.
struct ModuleTable {
    std::string_view name;
    std::vector<std::string_view> commands;      // byte-wise order
    std::vector<std::string_view> default_group; // commands whose allow entries are members
};

// The command lists of the modules, as the shell offers them. The name of the command that
// reports the shell's own version is ours: `toolkit_version`.
const std::vector<ModuleTable>& module_tables() {
    // Being in commands just creates the entries; being in the default group is what gets a
    // command granted. In the opener module, open_path has its allow entry but is not in the
    // group, so the main window is not granted it.
    static const std::vector<ModuleTable> tables = {
        {"core:app",
         {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
          "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
          "set_dock_visibility", "supports_multiple_windows", "toolkit_version", "version"},
         {"version", "name", "toolkit_version", "identifier", "bundle_type", "register_listener",
          "remove_listener", "supports_multiple_windows"}},
        {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"}},
        {"core:image",
         {"from_bytes", "from_path", "new", "rgba", "size"},
         {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"core:menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"},
         {"new",
          "append",
          "prepend",
          "insert",
          "remove",
          "remove_at",
          "items",
          "get",
          "popup",
          "create_default",
          "set_as_app_menu",
          "set_as_window_menu",
          "text",
          "set_text",
          "is_enabled",
          "set_enabled",
          "set_accelerator",
          "set_as_windows_menu_for_nsapp",
          "set_as_help_menu_for_nsapp",
          "is_checked",
          "set_checked",
          "set_icon"}},
        {"core:path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"},
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
          "is_absolute"}},
        {"core:resources", {"close"}, {"close"}},
        {"core:tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"},
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
          "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
          "set_show_menu_on_left_click"}},
        {"core:webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
          "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
          "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
          "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
          "webview_size"},
         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"core:window",
         {"activity_name",
          "available_monitors",
          "center",
          "close",
          "create",
          "current_monitor",
          "cursor_position",
          "destroy",
          "get_all_windows",
          "hide",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "maximize",
          "minimize",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "request_user_attention",
          "scale_factor",
          "scene_identifier",
          "set_always_on_bottom",
          "set_always_on_top",
          "set_background_color",
          "set_badge_count",
          "set_badge_label",
          "set_closable",
          "set_content_protected",
          "set_cursor_grab",
          "set_cursor_icon",
          "set_cursor_position",
          "set_cursor_visible",
          "set_decorations",
          "set_effects",
          "set_enabled",
          "set_focus",
          "set_focusable",
          "set_fullscreen",
          "set_icon",
          "set_ignore_cursor_events",
          "set_max_size",
          "set_maximizable",
          "set_min_size",
          "set_minimizable",
          "set_overlay_icon",
          "set_position",
          "set_progress_bar",
          "set_resizable",
          "set_shadow",
          "set_simple_fullscreen",
          "set_size",
          "set_size_constraints",
          "set_skip_taskbar",
          "set_theme",
          "set_title",
          "set_title_bar_style",
          "set_visible_on_all_workspaces",
          "show",
          "start_dragging",
          "start_resize_dragging",
          "theme",
          "title",
          "toggle_maximize",
          "unmaximize",
          "unminimize"},
         {"get_all_windows",    "scale_factor",
          "inner_position",     "outer_position",
          "inner_size",         "outer_size",
          "is_fullscreen",      "is_minimized",
          "is_maximized",       "is_focused",
          "is_decorated",       "is_resizable",
          "is_maximizable",     "is_minimizable",
          "is_closable",        "is_visible",
          "is_enabled",         "title",
          "current_monitor",    "primary_monitor",
          "monitor_from_point", "available_monitors",
          "cursor_position",    "theme",
          "is_always_on_top",   "activity_name",
          "scene_identifier",   "internal_toggle_maximize"}},
        {"dialog", {"message", "open", "save"}, {"message", "save", "open"}},
        {"opener", {"open_path", "open_url", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"}},
    };
    return tables;
}

// Used for permission identifiers: remove_at becomes remove-at. The command names stored inside
// the entries keep their underscores, as the page sends them.
std::string hyphenated(std::string_view command) {
    std::string text(command);
    std::replace(text.begin(), text.end(), '_', '-');
    return text;
}

// For set_icon this gives allow-set-icon. Manifest keys and default group members are both made
// here, which is why the one finds the other.
std::string allow_id(std::string_view command) { return "allow-" + hyphenated(command); }
std::string deny_id(std::string_view command) { return "deny-" + hyphenated(command); }

void add_entry(ModuleManifest& manifest, PermissionEntry entry) {
    // The key is a copy of the entry's identifier, taken before the entry itself is moved into the
    // map. If an identifier comes twice, emplace keeps the first entry.
    auto identifier = entry.identifier;
    manifest.permissions.emplace(std::move(identifier), std::move(entry));
}

// Patterns for glob_matches, so the text before the star must match exactly, including letter
// case. A file: URL matches none of them.
const std::vector<ScopeValue>& default_url_scope() {
    static const std::vector<ScopeValue> urls = {{"mailto:*"}, {"tel:*"}, {"http://*"}, {"https://*"}};
    return urls;
}

// Splits "module:permission" at its last colon ("core:app:default" -> "core:app", "default").
std::pair<std::string, std::string> split_qualified(const std::string& qualified) {
    // Without a colon both halves are the whole text: rfind gives npos, substr takes everything,
    // and npos + 1 wraps round to 0.
    const auto colon = qualified.rfind(':');
    return {qualified.substr(0, colon), qualified.substr(colon + 1)};
}

// The grant used for everything the main window receives: a local page in a window labelled
// exactly main, as the pattern has no star. The URL pattern can stay unset because it is read for
// remote pages alone.
AllowedCommand local_main_entry() {
    AllowedCommand entry;
    entry.context.kind = PageKind::Local;
    entry.window_patterns = {"main"};
    return entry;
}

// Drops a leading core: so that core:window becomes window, while dialog stays as it is. Command
// keys and scope keys both use this short form.
std::string module_of_key(std::string_view module) {
    constexpr std::string_view core_prefix = "core:";
    // substr stops at the end of a shorter name, so a module such as dialog compares unequal
    // without a length check.
    if (module.substr(0, core_prefix.size()) == core_prefix)
        module.remove_prefix(core_prefix.size());
    return std::string(module);
}

} // namespace

// Gives the text a page passes to invoke: core:event and listen make plugin:event|listen. The
// resolved tables are searched with the page's text unchanged, so this format has to match it to
// the character.
std::string command_key(std::string_view module, std::string_view command) {
    return "plugin:" + module_of_key(module) + "|" + std::string(command);
}

// Builds the manifest of core by hand and the others from the tables. A deny entry is made for
// each command too, though the main window's capability names none of them.
ManifestMap build_module_manifests() {
    ManifestMap manifests;
    ModuleManifest core;
    // core has a group but no permissions of its own. Its members name other modules' default
    // groups, so they need resolving in two steps and cannot be looked up as entries here.
    core.default_group = PermissionGroup{"default", "", {}};
    for (std::string_view member : {"core:path", "core:event", "core:window", "core:webview", "core:app",
                                    "core:image", "core:resources", "core:menu", "core:tray"})
        core.default_group->members.push_back(std::string(member) + ":default");
    manifests.emplace("core", std::move(core));

    for (const auto& table : module_tables()) {
        ModuleManifest manifest;
        for (auto command : table.commands) {
            // The two lists are told apart by position: the first holds the allowed commands, the
            // second the denied ones. The last two fields are the scopes, which most entries leave
            // empty.
            add_entry(manifest, {allow_id(command), {std::string(command)}, {}, std::nullopt, std::nullopt});
            add_entry(manifest, {deny_id(command), {}, {std::string(command)}, std::nullopt, std::nullopt});
        }
        PermissionGroup group{"default", "", {}};
        for (auto command : table.default_group)
            group.members.push_back(allow_id(command));
        if (table.name == "dialog") {
            // Asking and confirming are message boxes too, so their permissions grant `message`.
            for (std::string_view box : {"ask", "confirm"}) {
                // The identifier says ask or confirm but the command inside is message, so this
                // entry cannot be made by the loop above, which derives both from one name.
                add_entry(manifest,
                          {"allow-" + std::string(box), {"message"}, {}, std::nullopt, std::nullopt});
                add_entry(manifest,
                          {"deny-" + std::string(box), {}, {"message"}, std::nullopt, std::nullopt});
            }
        }
        if (table.name == "opener") {
            // This entry allows no command and just carries URL patterns. As a member of the
            // default group it brings them along with opener:default; without it the opener would
            // have no scope and url_refusal would turn down every URL.
            add_entry(manifest, {"allow-default-urls", {}, {}, default_url_scope(), std::nullopt});
            group.members.push_back("allow-default-urls");
        }
        // The group is moved in last, after the opener's extra member has been added to it.
        manifest.default_group = std::move(group);
        manifests.emplace(std::string(table.name), std::move(manifest));
    }
    return manifests;
}

// Turns the fixed list of grants into lookup tables. The module and permission names must exist in
// the manifests, since at() throws on an unknown one. The denied commands and the app manifest
// flag of the result are not touched here.
ResolvedPermissions resolve_main_window_capability(const ManifestMap& manifests) {
    ResolvedPermissions resolved;

    // Carries over the allow side of one permission. Grants are appended and not merged, so
    // plugin:dialog|message ends up with three equal entries, from the default group, allow-ask
    // and allow-confirm. That changes no answer, because one applying entry is enough.
    auto grant = [&](const std::string& module, const std::string& permission) {
        const auto& manifest = manifests.at(module);
        const auto& entry = manifest.permissions.at(permission);
        for (const auto& command : entry.allowed_commands)
            resolved.allowed_commands[command_key(module, command)].push_back(local_main_entry());
        if (entry.allowed_scope) {
            // Created on the first scoped grant, so a module without one has no entry at all, a
            // state that url_refusal treats as a refusal.
            auto& scope = resolved.global_scopes[module_of_key(module)];
            scope.allowed.insert(scope.allowed.end(), entry.allowed_scope->begin(),
                                 entry.allowed_scope->end());
        }
    };
    // Needs a module whose default group is set, as the optional is dereferenced unchecked;
    // build_module_manifests sets it for each manifest it makes.
    auto grant_default_group = [&](const std::string& module) {
        for (const auto& member : manifests.at(module).default_group->members)
            grant(module, member);
    };

    // The capability names `core:default`, `dialog:default` and `opener:default`; the core group
    // stands for the default groups of the nine core modules.
    for (const auto& member : manifests.at("core").default_group->members)
        grant_default_group(split_qualified(member).first);
    grant_default_group("dialog");
    grant_default_group("opener");
    // Further dialog grants: the file dialogs once more each, and two more message boxes.
    for (std::string_view permission : {"allow-open", "allow-save", "allow-ask", "allow-confirm"})
        grant("dialog", std::string(permission));
    return resolved;
}

// Matches the whole text, byte by byte. A star stands for any run of characters, even an empty
// one, and there is no other wildcard. For *ab against aab, the star first takes nothing and the
// match fails at the second a; the star then takes one character and the remaining ab fits.
bool glob_matches(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one back-tracking point, linear in practice for our patterns.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // The star is tested before the literal comparison, so a star in the text cannot use up
        // the pattern's star as an ordinary character. The newest star replaces the remembered
        // one, which is why a single back-tracking point is enough.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch, restart just behind the last star and let that star cover one
            // character more. As mark moves forward each time, the loop comes to an end.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Stars left over match nothing, so mailto:* accepts a bare mailto: while any other remaining
    // character makes the match fail.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

namespace {

// The page kind must agree first, and a remote page's URL must match as well. After that one
// fitting label is enough, from either the webview or the window patterns. An entry with both
// lists empty applies to nobody.
bool entry_applies(const AllowedCommand& entry, const CallOrigin& origin) {
    if (entry.context.kind != origin.page)
        return false;
    if (entry.context.kind == PageKind::Remote && !glob_matches(entry.context.url_pattern, origin.page_url))
        return false;
    for (const auto& pattern : entry.webview_patterns)
        if (glob_matches(pattern, origin.webview_label))
            return true;
    for (const auto& pattern : entry.window_patterns)
        if (glob_matches(pattern, origin.window_label))
            return true;
    return false;
}

// The key is compared exactly, without wildcards. A missing key means no: in the denied table the
// command is then not denied, in the allowed table it is not granted.
bool any_applies(const std::map<std::string, std::vector<AllowedCommand>>& table, std::string_view key,
                 const CallOrigin& origin) {
    const auto found = table.find(std::string(key));
    if (found == table.end())
        return false;
    return std::any_of(found->second.begin(), found->second.end(),
                       [&](const AllowedCommand& entry) { return entry_applies(entry, origin); });
}

} // namespace

// Commands without the plugin: prefix are the application's own, such as import_update_pack_cmd.
// The checks run in a fixed order, and the text returned is the same for a denied command as for
// one that was never granted.
std::optional<std::string> CommandAuthority::refusal(std::string_view command,
                                                     const CallOrigin& origin) const {
    constexpr std::string_view plugin_prefix = "plugin:";
    const bool is_plugin = command.substr(0, plugin_prefix.size()) == plugin_prefix;
    // With no app manifest, a local page may call the application's own commands without a table
    // entry. A remote page gets no such pass and still needs a grant.
    if (!is_plugin && origin.page == PageKind::Local && !m_resolved.has_app_manifest)
        return std::nullopt;
    const std::string refused = "Command " + std::string(command) + " not allowed by ACL";
    // Denials are checked before grants, so a command found in both tables is refused.
    if (any_applies(m_resolved.denied_commands, command, origin))
        return refused;
    if (!any_applies(m_resolved.allowed_commands, command, origin))
        return refused;
    return std::nullopt;
}

std::optional<std::string> CommandAuthority::url_refusal(std::string_view url) const {
    const std::string refused = "Not allowed to open url " + std::string(url);
    // The key is the short module name that resolving stored the scope under. With no scope for
    // the opener, every URL is refused.
    const auto scope = m_resolved.global_scopes.find("opener");
    if (scope == m_resolved.global_scopes.end())
        return refused;
    auto matches = [&](const ScopeValue& value) { return glob_matches(value.url, url); };
    // A denied pattern wins over an allowed one, so a broad allowed pattern can be narrowed by a
    // denied one.
    if (std::any_of(scope->second.denied.begin(), scope->second.denied.end(), matches))
        return refused;
    if (!std::any_of(scope->second.allowed.begin(), scope->second.allowed.end(), matches))
        return refused;
    return std::nullopt;
}

} // namespace kiv::desktop
