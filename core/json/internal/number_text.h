#pragma once

// Shortest round-trip digits of a double and the two layouts built from them: the writer's
// (exponent form beyond 16 integer digits, "1e16") and the plain decimal one used in reader
// messages ("1000.0", "-0.0").

#include <string>

namespace kiv::json::internal {

// The writer's layout: "1.0", "-0.0", "0.001234", "1e16", "1.234e-7".
std::string format_double_for_writing(double value);
// The message layout: plain decimal digits, always with a decimal point ("1e16" gives
// "10000000000000000.0").
std::string format_double_for_message(double value);

} // namespace kiv::json::internal
