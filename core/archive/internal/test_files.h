#pragma once

// Files for the archive tests: the scratch folder removed with the test, and whole-file
// writes and reads that keep the test bodies short.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/test_support/test_support.h"

namespace kiv::archive::internal {

using test_support::ScratchFolder;
using test_support::write_file;

inline std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace kiv::archive::internal
