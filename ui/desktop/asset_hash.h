#pragma once

// The keyed hash that places an asset path in the compiled-in asset table. The asset embedder
// picks a seed at build time for which every path of the set gets a slot of its own; the shell
// uses the same function to find the one slot a path can stand in.

#include <cstdint>
#include <string_view>

namespace kiv::desktop {

// FNV-1a over the seed's eight bytes and then the path's bytes, finished with a 64-bit mixer
// so that nearby seeds give unrelated slot patterns.
constexpr std::uint64_t asset_path_hash(std::uint64_t seed, std::string_view path) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (int shift = 0; shift < 64; shift += 8) {
        hash ^= (seed >> shift) & 0xff;
        hash *= 0x100000001b3ULL;
    }
    for (char byte : path) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001b3ULL;
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    return hash;
}

} // namespace kiv::desktop
