#pragma once

// The owner of one open file descriptor, which every write of the core works on: a folder or file
// opened once and then used by descriptor, so that no path is looked up twice on the way.

#include <utility>

#include "core/base/result.h"

namespace kiv::platform {

// One open file descriptor, closed when the owner goes.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int descriptor) : m_descriptor(descriptor) {}
    OwnedFd(OwnedFd&& other) noexcept;
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();

    int get() const { return m_descriptor; }
    bool is_open() const { return m_descriptor >= 0; }
    // Closes now and reports the system's error (a write that failed late shows up here).
    Result<void> close();
    // Hands the descriptor to the caller, who closes it from then on.
    int release() { return std::exchange(m_descriptor, -1); }

private:
    int m_descriptor = -1;
};

} // namespace kiv::platform
