#pragma once

// The application's compiled-in configuration: identity, the one window `main`, the build and
// packaging settings and the package information. Every value is fixed at build time;
// make_app_config() only assembles the record.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiv::desktop {

struct WindowSettings {
    std::string label;
    std::string start_page;
    std::string title;
    bool created_at_startup = true;
    std::optional<double> x, y;
    bool centered = false;
    double width = 800;
    double height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool visible = true;
    bool focus = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool zoom_hotkeys = false;
    bool incognito = false;
    bool drag_and_drop = true;
};

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
};

// Parses "MAJOR.MINOR.PATCH" with optional "-pre" and "+build" parts; none when malformed.
std::optional<SemanticVersion> parse_semantic_version(const std::string& text);
std::string format_semantic_version(const SemanticVersion& version);

struct DevServerUrl {
    std::string scheme, host;
    std::uint16_t port = 0;
    std::string path;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    // Security: no content-security policy in the configuration and no capabilities.
    std::optional<std::string> csp;
    std::string frontend_dist;
    DevServerUrl dev_url;
    std::vector<std::string> icons;
    std::map<std::string, std::string> module_settings;
};

struct AppPackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

AppConfig make_app_config();
// Throws when the version text is not a semantic version (only ever on the start-up thread).
AppPackageInfo make_package_info(const AppConfig& config);

} // namespace kiv::desktop
