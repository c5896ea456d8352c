#pragma once

// The permission state of the shell's built-in modules: the twelve module manifests, the
// resolved allow-list of window `main`, glob matching of labels and URLs, and the authority
// that admits or refuses each call the page makes. All of it is fixed data built once at
// start-up and read-only afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::desktop {

// A scope value as the opener module reads it: a JSON object with the single key `url`.
struct ScopeValue {
    std::string url;
};

struct PermissionEntry {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<ScopeValue>> allowed_scope;
    std::optional<std::vector<ScopeValue>> denied_scope;
};

struct PermissionGroup {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;
};

struct ModuleManifest {
    std::optional<PermissionGroup> default_group;
    std::map<std::string, PermissionEntry> permissions;
    std::map<std::string, PermissionGroup> permission_groups;
};

using ManifestMap = std::map<std::string, ModuleManifest>;

// The twelve manifests: `core`, the nine `core:*` modules, `dialog` and `opener`.
ManifestMap build_module_manifests();

enum class PageKind { Local, Remote };

struct CallerContext {
    PageKind kind = PageKind::Local;
    std::string url_pattern; // remote entries only
};

struct AllowedCommand {
    CallerContext context;
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<std::uint64_t> scope_id;
};

struct ScopeValues {
    std::vector<ScopeValue> allowed;
    std::vector<ScopeValue> denied;
};

struct ResolvedPermissions {
    std::map<std::string, std::vector<AllowedCommand>> allowed_commands;
    std::map<std::string, std::vector<AllowedCommand>> denied_commands;
    std::map<std::uint64_t, ScopeValues> command_scopes;
    std::map<std::string, ScopeValues> global_scopes;
    bool has_app_manifest = false;
};

// Resolves the one capability of window `main` (the default groups of `core`, `dialog` and
// `opener`, plus the extra dialog grants) against the manifests.
ResolvedPermissions resolve_main_window_capability(const ManifestMap& manifests);

// "plugin:" + module without "core:" + "|" + command.
std::string command_key(std::string_view module, std::string_view command);

// Whole-text, case-sensitive glob: `*` matches any run of characters (the slash included).
bool glob_matches(std::string_view pattern, std::string_view text);

// Who is calling: the window and web view labels and whether the page is one of ours.
struct CallOrigin {
    std::string window_label;
    std::string webview_label;
    PageKind page = PageKind::Local;
    std::string page_url;
};

class CommandAuthority {
public:
    CommandAuthority(ManifestMap manifests, ResolvedPermissions resolved)
        : m_manifests(std::move(manifests)), m_resolved(std::move(resolved)) {}

    // The refusal text for a call, or none when the call may go on. Application commands
    // (no "plugin:" prefix) from a local page pass without a look-up.
    std::optional<std::string> refusal(std::string_view command, const CallOrigin& origin) const;

    // The opener's scope check: none when the URL may be opened, else "Not allowed to open url …".
    std::optional<std::string> url_refusal(std::string_view url) const;

    const ManifestMap& manifests() const { return m_manifests; }
    const ResolvedPermissions& resolved() const { return m_resolved; }

private:
    ManifestMap m_manifests;
    ResolvedPermissions m_resolved;
};

} // namespace kiv::desktop
