#pragma once

// A decoder for Deflate64 (zip method 9), which no Debian library reads. It is deflate
// (RFC 1951) with three changes that PKWARE introduced: a 64 KiB window, length symbol 285
// meaning 3 plus 16 extra bits, and distance codes 30 and 31 (32769 and 49153, 14 extra bits).

#include <memory>

#include "core/archive/internal/codecs.h"

namespace kiv::archive::internal {

std::unique_ptr<Decoder> make_deflate64_decoder();

} // namespace kiv::archive::internal
