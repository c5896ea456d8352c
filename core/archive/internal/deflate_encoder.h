#pragma once

// The zip writer's encoder: the pieces of a deflate stream that ZipWriter encodes apart (on
// several threads) and joins in order. The only place that includes libdeflate's header for
// writing.

#include <cstddef>
#include <string>

namespace kiv::archive::internal {

// Whether a piece of an entry's data is the one that ends its deflate stream.
enum class FinalPiece { No, Yes };

// One piece of a deflate stream that is cut into pieces encoded apart and joined in order: a run
// of complete deflate blocks that starts and ends on a byte boundary, with the final-block mark
// only on a final piece. A piece whose first 64 KiB shrink by less than a thirty-second is
// written as stored blocks, as is one whose whole deflate output would; the rest is compressed by
// libdeflate at `level` (its scale: 1 fastest, 12 smallest; 0 stores).
std::string encode_deflate_piece(const unsigned char* bytes, size_t size, int level, FinalPiece final_piece);

} // namespace kiv::archive::internal
