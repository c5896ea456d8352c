#pragma once

// One read of a jar for everything the sync code asks of its bytes: the SHA-256 that inventories
// compare and, for the download links, the SHA-512 (Modrinth) and the CurseForge fingerprint,
// with the state of the file as it was opened. The fingerprint hashes the filtered length before
// the first block, so a jar read for it is held (filtered, in one buffer of its size) until its
// end; the workers of one job hold jars up to a byte bound between them.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/sync/inventory.h"

namespace kiv::sync::internal {

// The bytes of the jars held whole at once by the workers of one job.
inline constexpr uint64_t held_jar_bytes = uint64_t(512) << 20;

// A buffer a jar is held in while it is read: pages of its own, asked to be huge ones, since the
// faults of small pages over a jar of tens of megabytes, taken by every worker at once, cost more
// than the read itself.
class HeldBuffer {
public:
    HeldBuffer() = default;
    // At least `capacity` bytes (their content undefined); none when the system has no memory.
    static std::optional<HeldBuffer> allocate(uint64_t capacity);
    HeldBuffer(HeldBuffer&& other) noexcept;
    HeldBuffer& operator=(HeldBuffer&& other) noexcept;
    ~HeldBuffer();

    char* data() const { return m_data; }
    uint64_t capacity() const { return m_capacity; }

private:
    HeldBuffer(char* data, uint64_t capacity) : m_data(data), m_capacity(capacity) {}
    char* m_data = nullptr;
    uint64_t m_capacity = 0;
};

// Lets the workers of one job hold jars up to a byte bound between them; a jar above the bound is
// held alone. A buffer given back is kept for the next jar it fits, so the job's pages are
// touched once rather than once a jar; the kept ones count towards the bound and go first when a
// new one would pass it.
class HeldBytes {
public:
    explicit HeldBytes(uint64_t bound = held_jar_bytes) : m_bound(bound) {}

    // Io when the system has no memory for it.
    Result<HeldBuffer> take(uint64_t bytes);
    void give_back(HeldBuffer buffer);

private:
    std::mutex m_mutex;
    std::condition_variable m_freed;
    uint64_t m_bound;
    uint64_t m_held = 0;            // every buffer's capacity, those in use and those kept
    std::vector<HeldBuffer> m_kept; // given back, not in use
};

enum class WantSha256 { No, Yes };
enum class WantLookupValues { No, Yes };

struct JarRead {
    JarState state;        // of the open file, before its first byte was read
    int64_t opened_ns = 0; // the system clock when that state was taken
    std::optional<std::string> sha256;
    // With lookup values: the SHA-512 always, and the fingerprint unless the jar is larger than a
    // whole-file read takes or changed size while it was read.
    std::optional<std::string> sha512;
    std::optional<uint32_t> fingerprint;
};

// Reads the regular file once, in large pieces, to its end. Io when it cannot be opened or read.
// `held` bounds the bytes held for fingerprints (none: no bound). With `unless_sha256`, the
// lookup values are wanted only when the jar's SHA-256 is not that text (a jar a baseline holds
// under its name, which is no change when its digest is the same): the jar is held as read and its
// lookup values made from memory only when it turns out changed, so it is read once either way.
Result<JarRead> read_jar(const std::filesystem::path& jar, WantSha256 sha256, WantLookupValues lookup,
                         HeldBytes* held, const std::string* unless_sha256 = nullptr);

} // namespace kiv::sync::internal
