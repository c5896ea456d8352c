/*
 * Supplies the application's fixed settings and the package information derived from them.
 * make_package_info takes the config that make_app_config built and runs its version text through
 * parse_semantic_version, so a bad version shows up there and not when the config is made.
 */
#include "ui/desktop/app_config.h"

#include <charconv>
#include <stdexcept>

namespace kiv::desktop {

namespace {

// Accepts digits only, the whole text, with no leading zero except in "0" itself. A value too
// large for 64 bits gives none, since from_chars reports it as out of range.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<SemanticVersion> parse_semantic_version(const std::string& text) {
    std::string_view rest = text;
    SemanticVersion version;
    // The build part must be cut off first, because it may itself contain a dash: "1.0.0+a-b" has
    // build "a-b" and no pre-release. A sign with nothing after it is refused.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string(rest.substr(plus + 1));
        if (version.build.empty())
            return std::nullopt;
        rest = rest.substr(0, plus);
    }
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(rest.substr(dash + 1));
        if (version.pre_release.empty())
            return std::nullopt;
        rest = rest.substr(0, dash);
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t index = 0; index < 3; ++index) {
        const auto dot = rest.find('.');
        const bool last = index == 2;
        if (last != (dot == std::string_view::npos))
            return std::nullopt;
        const auto number = parse_number(last ? rest : rest.substr(0, dot));
        if (!number)
            return std::nullopt;
        *parts[index] = *number;
        if (!last)
            rest = rest.substr(dot + 1);
    }
    return version;
}

// Gives back the text that parse_semantic_version accepted; empty parts are left out together with
// their sign.
std::string format_semantic_version(const SemanticVersion& version) {
    std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                       std::to_string(version.patch);
    if (!version.pre_release.empty())
        text += "-" + version.pre_release;
    if (!version.build.empty())
        text += "+" + version.build;
    return text;
}

AppConfig make_app_config() {
    AppConfig config;
    config.product_name = "KIV";
    config.version = "1.8.8";
    config.identifier = "com.kiv.app";

    // Fields not set here keep the defaults of WindowSettings, such as resizable and no maximum
    // size.
    WindowSettings main;
    main.label = "main";
    main.start_page = "index.html";
    main.title = "KIV";
    main.width = 1120;
    main.height = 760;
    main.min_width = 900;
    main.min_height = 600;
    config.windows.push_back(main);

    config.frontend_dist = "../dist";
    config.dev_url = DevServerUrl{"http", "localhost", 1420, "/"};
    config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
    return config;
}

AppPackageInfo make_package_info(const AppConfig& config) {
    AppPackageInfo info;
    info.name = config.product_name;
    // The version text is fixed, so a malformed one is a build mistake: it fails the context
    // thread (and with it the start) rather than reporting some other version.
    auto version = parse_semantic_version(config.version);
    if (!version)
        throw std::logic_error("the application version " + config.version + " is not a semantic version");
    info.version = std::move(*version);
    info.authors = "The KIV developers";
    info.description = "KIV \u2014 Orvane desktop app";
    info.crate_name = "kiv-desktop";
    return info;
}

} // namespace kiv::desktop
