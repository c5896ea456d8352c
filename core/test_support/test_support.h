#pragma once

// What every C++ test suite needs around its fixtures: a scratch folder of its own that goes away
// with the test, a whole file written in one call, an environment variable set for one scope, and
// deflate-compressed bytes. Linked into every test program (kiv_test); never into KIV itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::test_support {

// A test's scratch folder: a fresh, empty folder `name` inside a folder of its own that mkdtemp
// makes (0700, "kiv-test-XXXXXX" in TMPDIR, else /tmp), so that a test whose folder's own name
// matters (a pack named after its folder, say) gets exactly that name, and no other process can
// have made or be watching it. Both go, with everything in them, when the object goes. Throws
// std::system_error when the folder cannot be made, which fails the test that asked for it.
class ScratchFolder {
public:
    explicit ScratchFolder(std::string_view name = "scratch");
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return m_path / relative; }

private:
    std::filesystem::path m_root;
    std::filesystem::path m_path;
};

// Writes `bytes` as the whole file, making its missing folders first. A file that cannot be
// written is left for the test's own checks to find; nothing throws.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Sets (or, with no value, removes) one environment variable for the scope and puts back what
// was there before.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_earlier;
};

// Deflate-compressed `plain`, with zlib's window bits as its format: raw (zip entries) with
// -MAX_WBITS, gzip with 16 + MAX_WBITS. Level and memory level as for deflateInit2.
std::string deflate_bytes(std::string_view plain, int window_bits, int level = 9, int mem_level = 9);

} // namespace kiv::test_support
