#include "ui/desktop/main_loop.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv::desktop {
namespace {

// Iterates the default context on this thread until `done` holds, for at most ten seconds.
template <typename Done> bool iterate_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        g_main_context_iteration(nullptr, FALSE);
    }
    return true;
}

TEST(PostToMainLoop, WorkFromAnotherThreadRunsOnlyOnTheLoopThreadInOrder) {
    // Between two loop runs (or after the last one) nobody owns the context; a worker must
    // still never run the work itself, or it would touch the page from the wrong thread.
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> ran_on;
    std::thread worker([&] {
        for (int index = 0; index < 3; ++index)
            post_to_main_loop([&, index] {
                std::lock_guard lock(mutex);
                order.push_back(index);
                ran_on.push_back(std::this_thread::get_id());
            });
    });
    const auto worker_id = worker.get_id();
    worker.join();
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(order.empty()) << "ran on the posting thread";
    }
    ASSERT_TRUE(iterate_until([&] {
        std::lock_guard lock(mutex);
        return order.size() == 3;
    }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (const auto& id : ran_on) {
        EXPECT_NE(id, worker_id);
        EXPECT_EQ(id, std::this_thread::get_id());
    }
}

TEST(RunPostedWork, RunsWhatJoinedThreadsPostedAndWhatThatPosts) {
    // The end of the window: the loop has ended and the posting threads are joined; what they
    // posted runs here, in order, before the owner goes, and what that posts in turn runs at
    // once, on this thread.
    std::vector<int> order;
    std::thread worker([&] {
        post_to_main_loop([&] {
            order.push_back(0);
            post_to_main_loop([&] { order.push_back(2); });
        });
        post_to_main_loop([&] { order.push_back(1); });
    });
    worker.join();
    run_posted_work();
    EXPECT_EQ(order, (std::vector<int>{0, 2, 1}));
}

TEST(PostToMainLoop, TheLoopThreadRunsItsOwnWorkAtOnce) {
    struct Run {
        GMainLoop* loop;
        bool ran_at_once = false;
    } run{g_main_loop_new(nullptr, FALSE)};
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* run = static_cast<Run*>(data);
            bool inner = false;
            post_to_main_loop([&] { inner = true; });
            run->ran_at_once = inner;
            g_main_loop_quit(run->loop);
            return G_SOURCE_REMOVE;
        },
        &run);
    // A bound in case the loop never gets to the work.
    const guint bound = g_timeout_add_seconds(
        10,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        run.loop);
    g_main_loop_run(run.loop);
    g_source_remove(bound);
    g_main_loop_unref(run.loop);
    EXPECT_TRUE(run.ran_at_once);
}

} // namespace
} // namespace kiv::desktop
