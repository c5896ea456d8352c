/*
 * Exercises the runtime with real pool threads: what blocking work gives back, which thread it
 * runs on, and what closing does to running and later tasks. Tasks report through promises or
 * through flags under a mutex, and the waits for them have time limits, so a task that never
 * reports fails the test instead of hanging it there.
 */
#include "ui/desktop/runtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <thread>

namespace kiv::desktop {
namespace {

// Calls `run_blocking` straight from the test's thread; it needs no pool task around it, as the
// closure runs on whichever thread calls.
TEST(RunBlocking, GivesTheValueTheErrorOrTheFailure) {
    Runtime runtime;
    auto value = runtime.run_blocking<int>([]() -> Result<int> { return 42; });
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value.value(), 42);

    // An error that the closure returns is a normal outcome and comes back unchanged, without the
    // "background work failed" prefix that a thrown one gets.
    auto error =
        runtime.run_blocking<int>([]() -> Result<int> { return CoreError::other("no mods/ folder"); });
    ASSERT_TRUE(error.is_error());
    EXPECT_EQ(error.error().display(), "no mods/ folder");

    struct Case {
        std::string_view name;
        std::function<Result<int>()> closure;
        std::string pattern;
    };
    // The quotes inside the first message are not escaped in the result. The thrown 7 is no
    // `std::exception`, so there is no message to add.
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
        // The number counts every call, failed or not: the two calls above took 1 and 2, so these
        // cases get 3 and 4. For "3 panicked" this finds index 1, and the remainder is "
        // panicked".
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
        // Waiting gives up the mutex, which lets the other task in to raise the count and wake
        // this one.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; });
        done.set_value();
    };
    // Declared after everything the tasks refer to, so it is destroyed first, and its destructor
    // waits for the tasks while those locals still exist.
    Runtime runtime;
    runtime.spawn([&] { meet(first); });
    runtime.spawn([&] { meet(second); });
    ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(second.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(arrived, 2);
}

TEST(Runtime, ATaskRunsItsBlockingWorkOnItsOwnThread) {
    // One hand-over per task: no thread of the pool waits on another for the work.
    Runtime runtime;
    std::promise<std::pair<std::thread::id, std::thread::id>> threads;
    runtime.spawn([&] {
        const auto task_thread = std::this_thread::get_id();
        // Starts as the id of no thread, so it cannot equal the task's id unless the closure has
        // run.
        std::thread::id work_thread;
        (void)runtime.run_blocking<int>([&]() -> Result<int> {
            work_thread = std::this_thread::get_id();
            return 1;
        });
        threads.set_value({task_thread, work_thread});
    });
    auto seen = threads.get_future();
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto [task_thread, work_thread] = seen.get();
    EXPECT_EQ(task_thread, work_thread);
    EXPECT_NE(task_thread, std::this_thread::get_id());
}

TEST(Runtime, CloseWaitsForEveryRunningTaskAndTakesNoMore) {
    Runtime runtime;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool released = false;
    bool finished = false;
    runtime.spawn([&] {
        std::unique_lock lock(mutex);
        started = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
        finished = true;
    });
    {
        std::unique_lock lock(mutex);
        // Makes sure that the task is in the middle of its work when `close` is called, not still
        // waiting to start.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return started; }));
    }
    // `close` blocks this thread until the task ends, so the release has to come from another one.
    std::thread releaser([&] {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    });
    runtime.close();
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(finished) << "close returned while a task still ran";
    }
    releaser.join();

    // After close a task is dropped unrun, and what it held goes with it.
    auto held = std::make_shared<int>(0);
    // The closure's copy raises the use count to 2. Back at 1, the dropped task has been
    // destroyed, and the value still at 0 shows that it never ran.
    runtime.spawn([held] { ++*held; });
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(*held, 0);
}

} // namespace
} // namespace kiv::desktop
