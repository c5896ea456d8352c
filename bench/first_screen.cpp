// The window's first screen beside a bare WebKitGTK page (bench/floors/bare_page.cpp): each is
// started as a user starts it, on a virtual display of its own (Xvfb), with a fresh home and
// profile (the first start, untimed, fills its caches), and the display is read back every few milliseconds
// (XGetImage) until the window's content shows: "first paint" is the first frame holding drawn text (many
// colours, as anti-aliased text has; a freshly mapped window or an empty page has one or two), "settled" the
// last change before the screen stayed still for 1.5 s. Both count from the moment the program
// was started. The update check the window makes at start is answered on 127.0.0.1.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/http/test_server.h"

// After everything else: Xlib defines names (Success, None, Status) as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace kiv::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& variable : environment)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so the program and the web processes it starts are stopped together.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child = 0;
    const int started = ::posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    return started == 0 ? child : -1;
}

void stop(pid_t group) {
    if (group <= 0)
        return;
    ::kill(-group, SIGTERM);
    for (int wait = 0; wait < 200; ++wait) {
        int status = 0;
        if (::waitpid(group, &status, WNOHANG) == group)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (wait == 150)
            ::kill(-group, SIGKILL);
    }
    ::kill(-group, SIGKILL);
}

// The number of distinct pixel values in the frame, counted up to `enough`.
size_t colours(XImage* image, size_t enough) {
    std::vector<unsigned long> seen;
    for (int y = 0; y < image->height; y += 2)
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            if (std::find(seen.begin(), seen.end(), pixel) == seen.end()) {
                seen.push_back(pixel);
                if (seen.size() >= enough)
                    return seen.size();
            }
        }
    return seen.size();
}

struct Timing {
    double first_paint = -1;
    double settled = -1;
};

Timing watch(Display* display, int width, int height, Clock::time_point start, pid_t program) {
    Timing timing;
    std::vector<char> last;
    double last_change = -1;
    while (ms_since(start) < 15000) {
        XImage* image =
            XGetImage(display, DefaultRootWindow(display), 0, 0, width, height, AllPlanes, ZPixmap);
        const double now = ms_since(start);
        if (image == nullptr)
            break;
        const size_t bytes = static_cast<size_t>(image->bytes_per_line) * image->height;
        const bool changed = last.size() != bytes || std::memcmp(last.data(), image->data, bytes) != 0;
        if (changed) {
            last.assign(image->data, image->data + bytes);
            last_change = now;
            const size_t seen = colours(image, 64);
            if (std::getenv("KIV_BENCH_DEBUG") != nullptr)
                fmt::print(stderr, "  {:.1f} ms: {} colours\n", now, seen);
            if (timing.first_paint < 0 && seen >= 24)
                timing.first_paint = now;
        }
        XDestroyImage(image);
        if (timing.first_paint >= 0 && now - last_change > 1500) {
            timing.settled = last_change;
            break;
        }
        int status = 0;
        if (::waitpid(program, &status, WNOHANG) == program)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return timing;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

// Prints the rows; returns the number of failures.
int first_screen_rows(int rounds) {
    const fs::path kiv_binary = fs::path(KIV_BENCH_BINARY_DIR) / "ui" / "desktop" / "kiv";
    const fs::path bare_binary = fs::path(KIV_BENCH_BINARY_DIR) / "bench" / "kiv_bench_bare_page";
    if (!fs::exists(kiv_binary) || !fs::exists(bare_binary)) {
        fmt::print("first screen: {} or {} is not built\n", kiv_binary.string(), bare_binary.string());
        return 1;
    }
    // A display of its own: the first free number from 90 on.
    int number = 90;
    while (fs::exists(fmt::format("/tmp/.X11-unix/X{}", number)) ||
           fs::exists(fmt::format("/tmp/.X{}-lock", number)))
        ++number;
    const std::string name = fmt::format(":{}", number);
    const int width = 1280, height = 900;
    const pid_t server =
        spawn({"Xvfb", name, "-screen", "0", fmt::format("{}x{}x24", width, height), "-nolisten", "tcp"},
              {"PATH=/usr/bin:/bin"});
    Display* display = nullptr;
    for (int attempt = 0; attempt < 500 && display == nullptr; ++attempt) {
        display = XOpenDisplay(name.c_str());
        if (display == nullptr)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (display == nullptr) {
        stop(server);
        fmt::print("first screen: the virtual display did not start\n");
        return 1;
    }

    // The start-up update check, answered with the window's own version.
    http::testing::LoopbackServer feed;
    feed.server().Get("/latest.json", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"slug":"kiv","version":"1.8.8","published_at":null,"downloads":{}})",
                             "application/json");
    });
    feed.start();

    const fs::path work = fs::temp_directory_path() / fmt::format("kiv-bench-first-screen-{}", ::getpid());
    std::vector<double> paint[2], settled[2];
    int failures = 0;
    for (int round = 0; round <= rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            // One profile for each side, kept across its starts: the warm-up is the first start,
            // the timed ones are the starts a user makes every day (caches of fonts, shaders and
            // the engine in place).
            const fs::path home = work / fmt::format("side-{}", side);
            for (const char* folder : {"home", "config", "data", "cache", "runtime"})
                fs::create_directories(home / folder);
            fs::permissions(home / "runtime", fs::perms::owner_all);
            std::vector<std::string> environment{
                "DISPLAY=" + name,
                "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                "HOME=" + (home / "home").string(),
                "USERPROFILE=" + (home / "home").string(),
                "XDG_CONFIG_HOME=" + (home / "config").string(),
                "XDG_DATA_HOME=" + (home / "data").string(),
                "XDG_CACHE_HOME=" + (home / "cache").string(),
                "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
                "GSETTINGS_BACKEND=memory",
                "NO_AT_BRIDGE=1",
                "LIBGL_ALWAYS_SOFTWARE=1",
                "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1",
                "NO_PROXY=127.0.0.1",
                "KIV_UPDATE_FEED_URL=" + feed.url("/latest.json"),
            };
            const auto start = Clock::now();
            const pid_t program =
                spawn({side == 0 ? bare_binary.string() : kiv_binary.string()}, environment);
            const Timing timing = watch(display, width, height, start, program);
            stop(program);
            // Wait until the display is empty again before the next start.
            for (int wait = 0; wait < 300; ++wait) {
                XImage* image =
                    XGetImage(display, DefaultRootWindow(display), 0, 0, 64, 64, AllPlanes, ZPixmap);
                const bool empty = image != nullptr && colours(image, 2) == 1;
                if (image != nullptr)
                    XDestroyImage(image);
                if (empty)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (timing.first_paint < 0) {
                ++failures;
                continue;
            }
            if (round == 0)
                continue; // the warm-up: the page cache and the engine's shader and font caches
            paint[side].push_back(timing.first_paint);
            settled[side].push_back(timing.settled);
        }
    }
    XCloseDisplay(display);
    stop(server);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    const auto print = [](const char* label, const std::vector<double>* values) {
        const double kiv = median(values[1]);
        const double floor = median(values[0]);
        fmt::print("{:<28} {:>5} {:>4} {:>9.1f} {:>9.1f} {:>5.2f}x {:>9} {:>9} {:>8} {:>8}  {}\n", label, "-",
                   "-", kiv, floor, kiv / std::max(floor, 0.001), "-", "-", "-", "-",
                   fmt::format("{} starts each; the floor is a bare WebKitGTK page", values[1].size()));
    };
    print("first screen: first paint", paint);
    print("first screen: settled", settled);
    if (failures != 0)
        fmt::print("first screen: {} starts drew nothing within 15 s\n", failures);
    return failures;
}

} // namespace kiv::bench
