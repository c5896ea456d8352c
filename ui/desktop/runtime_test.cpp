#include "ui/desktop/runtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

namespace kiv::desktop {
namespace {

TEST(RunBlocking, GivesTheValueTheErrorOrTheFailure) {
    auto& runtime = Runtime::shared();
    auto value = runtime.run_blocking<int>([]() -> Result<int> { return 42; });
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value.value(), 42);

    auto error =
        runtime.run_blocking<int>([]() -> Result<int> { return CoreError::other("no mods/ folder"); });
    ASSERT_TRUE(error.is_error());
    EXPECT_EQ(error.error().display(), "no mods/ folder");

    struct Case {
        std::string_view name;
        std::function<Result<int>()> closure;
        std::string pattern;
    };
    const Case cases[] = {
        {"failure with a message", []() -> Result<int> { throw std::runtime_error("bad \"jar\""); },
         "panicked with message \"bad \"jar\"\""},
        {"failure without a message", []() -> Result<int> { throw 7; }, "panicked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failed = runtime.run_blocking<int>(c.closure);
        ASSERT_TRUE(failed.is_error());
        const auto text = failed.error().display();
        const std::string prefix = "background work failed: task ";
        ASSERT_TRUE(text.starts_with(prefix)) << text;
        // The task number, then the description.
        auto rest = text.substr(prefix.size());
        const auto digits = rest.find_first_not_of("0123456789");
        EXPECT_GT(digits, 0u) << text;
        EXPECT_EQ(rest.substr(digits), " " + c.pattern) << text;
    }
}

TEST(Runtime, TasksRunSideBySide) {
    // Two tasks that each wait for the other prove they run at the same time.
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    std::promise<void> first, second;
    auto meet = [&](std::promise<void>& done) {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; });
        done.set_value();
    };
    Runtime::shared().spawn([&] { meet(first); });
    Runtime::shared().spawn([&] { meet(second); });
    ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(second.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(arrived, 2);
}

} // namespace
} // namespace kiv::desktop
