/*
 * Sets up what a test needs around it and, for folders and environment variables, undoes it in
 * destructors. ScratchFolder removes its whole tree, and ScopedEnv puts back the value it read
 * before its own change. The environment is shared by the whole process, so nested ScopedEnv
 * objects for one name must end in reverse order to bring back the first value. The file and
 * compression helpers keep nothing between calls.
 */
#include "core/test_support/test_support.h"

#include <stdlib.h>
#include <zlib.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace kiv::test_support {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(std::string_view name) {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error)
        base = "/tmp";
    std::string pattern = (base / "kiv-test-XXXXXX").string();
    // A test without its folder could only write where it must not: it stops here, loudly.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "cannot make the scratch folder " + pattern);
    // mkdtemp has replaced the six X in place, so pattern now holds the real folder name.
    m_root = pattern;
    m_path = m_root / name;
    fs::create_directories(m_path, error);
    if (error) {
        std::error_code ignored;
        // No destructor runs for an object whose constructor throws, so the root goes here.
        fs::remove_all(m_root, ignored);
        throw std::system_error(error, "cannot make the scratch folder " + m_path.string());
    }
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::error_code ignored;
    if (path.has_parent_path())
        fs::create_directories(path.parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ScopedEnv::ScopedEnv(const char* name, const char* value)
    : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}

// Only the pointer to the name is kept, so it must outlive the object.
ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : m_name(name) {
    // Copied before the change, since setenv may invalidate getenv's pointer.
    if (const char* earlier = ::getenv(name))
        m_earlier = earlier;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (m_earlier)
        ::setenv(m_name, m_earlier->c_str(), 1);
    else
        ::unsetenv(m_name);
}

std::string deflate_bytes(std::string_view plain, int window_bits, int level, int mem_level) {
    z_stream stream{};
    deflateInit2(&stream, level, Z_DEFLATED, window_bits, mem_level, Z_DEFAULT_STRATEGY);
    // The bound covers the raw stream; a gzip wrapper adds its header and trailer.
    std::string out(deflateBound(&stream, plain.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // One call can finish the stream because the output was sized by the bound.
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

} // namespace kiv::test_support
