#pragma once

// Handing work to the thread that runs the main loop. GTK and WebKit objects may be touched
// only there, so every reply and event the page receives travels through this one queue,
// which also keeps them in the order they were produced.

#include <functional>

namespace kiv::desktop {

// Runs `work` on the thread that owns the default main context: at once when the caller is
// that thread, otherwise later, from the loop, after everything posted before it. Work posted
// when no loop runs any more is never run, and never on the calling thread.
void post_to_main_loop(std::function<void()> work);

// Runs, on the calling thread, all posted work that has not run yet, and what that work posts in
// turn. For the end of the program: the loop has ended, the threads that post have been joined,
// and what the posted work holds must be given back on this thread before its owner goes.
void run_posted_work();

} // namespace kiv::desktop
