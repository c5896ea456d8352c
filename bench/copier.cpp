/*
 * Copies a batch of files on threads that draw their work from one shared counter, so a thread
 * that finishes early goes straight on to the next file. A failed copy is counted and the batch
 * carries on. The count becomes the returned text after the threads are joined.
 */
#include "bench/copier.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "bench/harness.h"

namespace kiv::bench {

namespace fs = std::filesystem;

std::string parallel_copier(const std::vector<std::pair<fs::path, fs::path>>& copies) {
    std::atomic<size_t> next{0};
    std::atomic<size_t> failed{0};
    std::vector<std::thread> threads;
    for (size_t worker = 0; worker < usable_processors(); ++worker)
        threads.emplace_back([&] {
            for (size_t index = next++; index < copies.size(); index = next++) {
                const auto& [source, destination] = copies[index];
                const fs::path temporary = destination.string() + ".copying";
                const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
                const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                bool done = in >= 0 && out >= 0;
                while (done) {
                    // One call moves at most 1 GiB and may move less, so it repeats until 0 marks
                    // the end of the source.
                    const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
                    if (copied <= 0) {
                        done = copied == 0;
                        break;
                    }
                }
                // Syncing before the rename keeps the final name from pointing at data not yet on
                // disk.
                done = done && ::fsync(out) == 0 && ::rename(temporary.c_str(), destination.c_str()) == 0;
                if (in >= 0)
                    ::close(in);
                if (out >= 0)
                    ::close(out);
                failed += done ? 0 : 1;
            }
        });
    for (auto& thread : threads)
        thread.join();
    return failed == 0 ? "" : fmt::format("{} copies failed", failed.load());
}

} // namespace kiv::bench
