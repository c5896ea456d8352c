#pragma once

// One read of a jar for everything the sync code asks of its bytes: the SHA-256 that inventories
// compare and, for the download links, the SHA-512 (Modrinth) and the CurseForge fingerprint,
// with the state of the file as it was opened. The fingerprint hashes the filtered length before
// the first block, so a jar read for it is held (filtered, in one buffer of its size) until its
// end; the workers of one job hold jars up to a byte bound between them.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "core/sync/inventory.h"

namespace kiv::sync::internal {

// The bytes of the jars held whole at once by the workers of one job.
inline constexpr uint64_t held_jar_bytes = uint64_t(512) << 20;

// Lets the workers hold jars up to a byte bound; a jar above the bound is held alone.
class HeldBytes {
public:
    explicit HeldBytes(uint64_t bound = held_jar_bytes) : m_bound(bound) {}

    void take(uint64_t bytes);
    void give_back(uint64_t bytes);

private:
    std::mutex m_mutex;
    std::condition_variable m_freed;
    uint64_t m_bound;
    uint64_t m_held = 0;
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
// `held` bounds the bytes held for fingerprints (none: no bound).
Result<JarRead> read_jar(const std::filesystem::path& jar, WantSha256 sha256, WantLookupValues lookup,
                         HeldBytes* held);

} // namespace kiv::sync::internal
