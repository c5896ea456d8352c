/*
 * Checks that roaming_app_data_dir takes XDG_CONFIG_HOME only when it is absolute and otherwise
 * falls back to .config under HOME. The cases share the process environment: HOME is set once for
 * them all, XDG_CONFIG_HOME anew for each.
 */
#include "core/platform/environment.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

TEST(Environment, RelativeXdgFoldersAreIgnored) {
    struct Case {
        std::string_view name;
        const char* value;
        std::filesystem::path config;
    };
    const Case cases[] = {
        {"absolute", "/xdg", "/xdg"},
        {"relative", "xdg/folder", "/home/u/.config"},
        {"dot-relative", "./xdg", "/home/u/.config"},
        {"empty", "", "/home/u/.config"},
    };
    ::setenv("HOME", "/home/u", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("XDG_CONFIG_HOME", c.value, 1);
        EXPECT_EQ(roaming_app_data_dir().value(), c.config);
    }
    ::unsetenv("XDG_CONFIG_HOME");
}

} // namespace
} // namespace kiv::platform
