#pragma once

// The root certificate authorities the HTTP client trusts, compiled into the program from the
// Debian CA bundle at build time (see core/http/CMakeLists.txt), so that TLS does not depend on
// the certificate store of the machine the program runs on.

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace kiv::http::internal {

// The PEM text of every root certificate, concatenated.
std::string_view compiled_in_root_certificates();

// The PEM text every client trusts. In the library (trust_anchors.cpp) that is the compiled-in
// roots and nothing else. Test programs that talk TLS to a loopback server with a certificate
// they made link a definition of their own in its place (test_trust_anchors.cpp, added by the
// TEST_TRUST_ANCHORS option of kiv_test), so no shipped program can be told to trust more.
Result<std::string> trust_anchors();

} // namespace kiv::http::internal
