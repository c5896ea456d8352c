#pragma once

// The root certificate authorities the HTTP client trusts, compiled into the program from the
// Debian CA bundle at build time (see core/http/CMakeLists.txt), so that TLS does not depend on
// the certificate store of the machine the program runs on.

#include <string_view>

namespace kiv::http::internal {

// The PEM text of every root certificate, concatenated.
std::string_view compiled_in_root_certificates();

} // namespace kiv::http::internal
