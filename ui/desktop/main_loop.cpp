#include "ui/desktop/main_loop.h"

#include <glib.h>

#include <atomic>
#include <cstddef>

#include "ui/desktop/glib_ref.h"

namespace kiv::desktop {

namespace {

// Posted work not yet run and freed, so that run_posted_work knows when it is done.
std::atomic<std::size_t> posted_count{0};

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
    posted_count.fetch_sub(1);
}

} // namespace

void post_to_main_loop(std::function<void()> work) {
    GMainContext* context = g_main_context_default();
    if (g_main_context_is_owner(context)) {
        work();
        return;
    }
    // Not g_main_context_invoke: when no thread owns the context (before the loop starts or
    // after it has quit) that would take the context and run the work right here, on a worker.
    posted_count.fetch_add(1);
    // The context keeps its own reference while the source is attached.
    const Ref<GSource, g_source_unref> source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), run_posted, new std::function<void()>(std::move(work)), free_posted);
    g_source_attach(source.get(), context);
}

void run_posted_work() {
    // Posted work is an idle source, always ready: each pass runs at least one.
    while (posted_count.load() > 0)
        g_main_context_iteration(nullptr, TRUE);
}

} // namespace kiv::desktop
