#pragma once

// Shortest round-trip digits of a double in the one layout used both by the writer and by the
// reader's messages: plain decimals up to 16 integer digits ("1000.0", "-0.0"), the exponent
// form beyond them and for small magnitudes ("1e16", "1.5e-7").

#include <string>

namespace kiv::json::internal {

// "1.0", "-0.0", "0.001234", "1e16", "1.234e-7".
std::string format_double_for_writing(double value);

} // namespace kiv::json::internal
