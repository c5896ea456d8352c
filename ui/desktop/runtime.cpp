#include "ui/desktop/runtime.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace kiv::desktop {

namespace {

std::atomic<unsigned long> next_task_number{1};

struct BlockingJob {
    const std::function<void()>* work;
    unsigned long number;
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    std::optional<std::string> failure;
};

void run_blocking_job(gpointer data, gpointer) {
    auto* job = static_cast<BlockingJob*>(data);
    std::optional<std::string> failure;
    try {
        (*job->work)();
    } catch (const std::exception& error) {
        failure = "task " + std::to_string(job->number) + " panicked with message \"" + error.what() + "\"";
    } catch (...) {
        failure = "task " + std::to_string(job->number) + " panicked";
    }
    std::lock_guard lock(job->mutex);
    job->failure = std::move(failure);
    job->done = true;
    job->done_signal.notify_one();
}

void run_task(gpointer data, gpointer) {
    auto* task = static_cast<std::function<void()>*>(data);
    try {
        (*task)();
    } catch (...) {
        // A task settles its own reply; an escape here is a programming error we must not let
        // take down the worker.
    }
    delete task;
}

} // namespace

struct Runtime::Pools {
    GThreadPool* workers;
    GThreadPool* blocking;
};

Runtime::Runtime() : m_pools(new Pools{}) {
    m_pools->workers = g_thread_pool_new(run_task, nullptr, -1, FALSE, nullptr);
    m_pools->blocking = g_thread_pool_new(run_blocking_job, nullptr, -1, FALSE, nullptr);
}

Runtime& Runtime::shared() {
    // Never destroyed: worker threads may still run while the process exits.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

void Runtime::spawn(std::function<void()> task) {
    g_thread_pool_push(m_pools->workers, new std::function<void()>(std::move(task)), nullptr);
}

std::optional<std::string> Runtime::run_on_blocking_pool(const std::function<void()>& work) {
    BlockingJob job;
    job.work = &work;
    job.number = next_task_number.fetch_add(1);
    g_thread_pool_push(m_pools->blocking, &job, nullptr);
    std::unique_lock lock(job.mutex);
    job.done_signal.wait(lock, [&] { return job.done; });
    return job.failure;
}

} // namespace kiv::desktop
