/*
 * Checks the compiled-in configuration, the version parser, the assembled context and the thread
 * that builds it at start-up. The context tests take their assets from kiv_test_assets, while the
 * thread tests pass a closure to build_context_on_startup_thread and look at which alternative the
 * outcome holds: a context or a StartupError. Failures inside the closure are thus expected as
 * values, and only fatal_exit is tested by ending a process.
 */
#include "ui/desktop/app_context.h"

#include <gtest/gtest.h>

#include "ui/desktop/startup.h"

// Declared outside the namespaces so that it names the global function; inside the unnamed
// namespace it would declare a different one.
const kiv::desktop::EmbeddedAssetTable& kiv_test_assets();

namespace kiv::desktop {
namespace {

TEST(AppConfig, IdentityAndMainWindow) {
    const auto config = make_app_config();
    EXPECT_EQ(config.product_name, "KIV");
    EXPECT_EQ(config.version, "1.8.8");
    EXPECT_EQ(config.identifier, "com.kiv.app");
    EXPECT_FALSE(config.csp.has_value());
    EXPECT_EQ(config.frontend_dist, "../dist");
    EXPECT_EQ(config.dev_url.port, 1420);
    ASSERT_EQ(config.icons.size(), 5u);
    EXPECT_EQ(config.icons.back(), "icons/icon.ico");
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& main = config.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.start_page, "index.html");
    EXPECT_EQ(main.title, "KIV");
    EXPECT_EQ(main.width, 1120);
    EXPECT_EQ(main.height, 760);
    EXPECT_EQ(main.min_width, 900);
    EXPECT_EQ(main.min_height, 600);
    // Limits and positions that the configuration does not set must stay empty, which is distinct
    // from being zero.
    EXPECT_FALSE(main.max_width.has_value());
    EXPECT_FALSE(main.x.has_value());
    EXPECT_TRUE(main.resizable);
    EXPECT_FALSE(main.zoom_hotkeys);
}

TEST(SemanticVersion, ParsesAndRefuses) {
    struct Case {
        std::string_view name, text;
        bool valid;
        std::uint64_t major, minor, patch;
        std::string_view pre, build;
    };
    const Case cases[] = {
        {"plain", "1.8.8", true, 1, 8, 8, "", ""},
        {"pre-release and build", "2.0.0-rc.1+abc", true, 2, 0, 0, "rc.1", "abc"},
        {"two parts", "1.8", false, 0, 0, 0, "", ""},
        {"leading zero", "01.8.8", false, 0, 0, 0, "", ""},
        {"letters", "1.x.8", false, 0, 0, 0, "", ""},
        {"empty pre-release", "1.8.8-", false, 0, 0, 0, "", ""},
        {"four parts", "1.8.8.1", false, 0, 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto version = parse_semantic_version(std::string(c.text));
        // This must be an assertion that ends the test, since the lines below dereference the
        // version. For refused texts the remaining columns of the case are placeholders and are
        // not compared.
        ASSERT_EQ(version.has_value(), c.valid);
        if (!c.valid)
            continue;
        EXPECT_EQ(version->major, c.major);
        EXPECT_EQ(version->minor, c.minor);
        EXPECT_EQ(version->patch, c.patch);
        EXPECT_EQ(version->pre_release, c.pre);
        EXPECT_EQ(version->build, c.build);
        // Formatting must return the very text that was parsed, which also shows that no part was
        // lost.
        EXPECT_EQ(format_semantic_version(*version), c.text);
    }
}

TEST(AppContext, AssemblesPackageInfoIconAndAuthority) {
    const auto context = build_app_context(kiv_test_assets());
    EXPECT_EQ(context.package_info.name, "KIV");
    EXPECT_EQ(format_semantic_version(context.package_info.version), "1.8.8");
    EXPECT_EQ(context.package_info.description, "KIV \u2014 Orvane desktop app");
    EXPECT_EQ(context.package_info.crate_name, "kiv-desktop");
    ASSERT_TRUE(context.authority);
    EXPECT_EQ(context.authority->manifests().size(), 12u);
    ASSERT_TRUE(context.assets);
    EXPECT_TRUE(context.assets->get("/index.html").has_value());

    const auto icon = context.default_icon;
    EXPECT_EQ(icon.width, 16);
    EXPECT_EQ(icon.height, 16);
    ASSERT_EQ(icon.rgba.size(), 1024u);
    for (int x = 0; x < 16; ++x) {
        // A row is 16 pixels of 4 bytes, 64 in all, and the alpha byte is the fourth of its pixel.
        // In the last row, column 2 is thus byte 960 + 8 + 3 = 971. Both edge rows must be fully
        // transparent.
        EXPECT_EQ(icon.rgba[x * 4 + 3], 0) << "first row, column " << x;
        EXPECT_EQ(icon.rgba[15 * 64 + x * 4 + 3], 0) << "last row, column " << x;
    }
    // Looks for at least one opaque pixel of each colour anywhere in the icon, so a table with
    // wrong channel order or contents is noticed without comparing all 1024 bytes.
    bool has_amber = false, has_cyan = false;
    for (std::size_t pixel = 0; pixel < 256; ++pixel) {
        const auto* p = &icon.rgba[pixel * 4];
        has_amber |= p[0] == 255 && p[1] == 193 && p[2] == 49 && p[3] == 255;
        has_cyan |= p[0] == 36 && p[1] == 200 && p[2] == 219 && p[3] == 255;
    }
    EXPECT_TRUE(has_amber);
    EXPECT_TRUE(has_cyan);
}

TEST(StartupThread, BuildsOnAnEightMebibyteStack) {
    std::size_t stack_size = 0;
    // The closure asks for the attributes of the thread it runs on, so the size read is that of
    // the start-up thread and not of the test's own. The system may give more than was requested,
    // hence the comparison by "at least".
    auto outcome = build_context_on_startup_thread([&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack_size);
        pthread_attr_destroy(&attributes);
        return build_app_context(kiv_test_assets());
    });
    ASSERT_TRUE(std::holds_alternative<AppContext>(outcome));
    EXPECT_GE(stack_size, context_thread_stack_size);
    EXPECT_EQ(std::get<AppContext>(outcome).config.identifier, "com.kiv.app");
}

TEST(StartupThread, AFailedBuildIsReportedNotThrown) {
    // The return type is spelled out because a body that only throws would be deduced as returning
    // void. The text "boom" must not appear in the error, which carries a fixed message instead.
    auto outcome = build_context_on_startup_thread([]() -> AppContext { throw std::runtime_error("boom"); });
    ASSERT_TRUE(std::holds_alternative<StartupError>(outcome));
    const auto& error = std::get<StartupError>(outcome);
    EXPECT_EQ(error.failure, StartupFailure::BuildFailed);
    EXPECT_EQ(error.message, "the generated application context failed during its creation");
}

TEST(StartupThread, AMalformedVersionTextFailsTheBuild) {
    // The version is reported to the update check; a build whose fixed text does not parse
    // must not start with some other version.
    for (std::string_view text : {"1.8", "v1.8.8", ""}) {
        SCOPED_TRACE(text);
        auto outcome = build_context_on_startup_thread([&] {
            auto config = make_app_config();
            config.version = std::string(text);
            // This build uses the good compiled-in version and is expected to succeed, so the
            // failure comes from the make_package_info call after it, which gets the altered
            // config. "1.8" lacks a number, "v1.8.8" starts with a letter and the empty text has
            // no dot.
            AppContext context = build_app_context(kiv_test_assets());
            context.package_info = make_package_info(config);
            return context;
        });
        ASSERT_TRUE(std::holds_alternative<StartupError>(outcome));
        EXPECT_EQ(std::get<StartupError>(outcome).failure, StartupFailure::BuildFailed);
    }
}

TEST(StartupThread, FatalExitUsesCode101) {
    // The call runs in a child process, so its exit does not end the test run; the last argument
    // is a pattern matched against what the child wrote to stderr.
    EXPECT_EXIT(fatal_exit("unable to create thread with 8MiB stack: x"), testing::ExitedWithCode(101),
                "unable to create thread with 8MiB stack: x");
}

} // namespace
} // namespace kiv::desktop
