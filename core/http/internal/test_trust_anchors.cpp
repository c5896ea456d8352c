// Linked into test programs only (kiv_test's TEST_TRUST_ANCHORS option), in place of
// trust_anchors.cpp: the compiled-in roots, followed by one extra PEM file named by
// KIV_TEST_EXTRA_CA_PEM. The extra file exists for tests against a loopback server with a
// certificate they made; nothing ever turns verification off.
#include "core/http/internal/root_certificates.h"

#include "core/platform/environment.h"
#include "core/platform/files.h"

namespace kiv::http::internal {

Result<std::string> trust_anchors() {
    std::string pem(compiled_in_root_certificates());
    if (auto extra = platform::env_var("KIV_TEST_EXTRA_CA_PEM"); extra && !extra->empty()) {
        Result<std::string> extra_pem = platform::read_file(*extra);
        if (extra_pem.is_error())
            return CoreError::other("cannot read the certificate file " + *extra +
                                    " named by KIV_TEST_EXTRA_CA_PEM: " + extra_pem.error().display());
        pem += '\n';
        pem += extra_pem.value();
    }
    return pem;
}

} // namespace kiv::http::internal
