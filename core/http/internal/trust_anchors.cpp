#include "core/http/internal/root_certificates.h"

namespace kiv::http::internal {

// Alone in its file: a test program that defines trust_anchors() itself leaves this object out
// of its link (a static library member is linked only for a symbol still undefined).
Result<std::string> trust_anchors() { return std::string(compiled_in_root_certificates()); }

} // namespace kiv::http::internal
