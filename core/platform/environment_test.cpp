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
        std::filesystem::path data;
    };
    const Case cases[] = {
        {"absolute", "/xdg", "/xdg", "/xdg"},
        {"relative", "xdg/folder", "/home/u/.config", "/home/u/.local/share"},
        {"dot-relative", "./xdg", "/home/u/.config", "/home/u/.local/share"},
        {"empty", "", "/home/u/.config", "/home/u/.local/share"},
    };
    ::setenv("HOME", "/home/u", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("XDG_CONFIG_HOME", c.value, 1);
        ::setenv("XDG_DATA_HOME", c.value, 1);
        EXPECT_EQ(roaming_app_data_dir().value(), c.config);
        EXPECT_EQ(local_app_data_dir().value(), c.data);
    }
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
}

} // namespace
} // namespace kiv::platform
