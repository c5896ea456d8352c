#include "core/platform/owned_fd.h"

#include <unistd.h>

#include <cerrno>

namespace kiv::platform {

namespace {

CoreError last_error() { return CoreError::from_errno(errno); }

} // namespace

OwnedFd::OwnedFd(OwnedFd&& other) noexcept : m_descriptor(std::exchange(other.m_descriptor, -1)) {}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        (void)close();
        m_descriptor = std::exchange(other.m_descriptor, -1);
    }
    return *this;
}

OwnedFd::~OwnedFd() { (void)close(); }

Result<void> OwnedFd::close() {
    if (m_descriptor < 0)
        return {};
    if (::close(std::exchange(m_descriptor, -1)) != 0)
        return last_error();
    return {};
}

} // namespace kiv::platform
