#pragma once

// For tests only: a test run once on each real file system users have (see
// core/test_support/mounts.h), in a fresh folder of its own on that mount. Where the mount cannot
// be made here the test is skipped with the reason, never passed.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "core/base/unique_number.h"
#include "core/test_support/mounts.h"

namespace kiv::platform::test_mounts {

using test_support::MountKind;

// A fresh folder on the shared mount of a kind, removed with everything in it when this goes.
class FolderOnMount {
public:
    FolderOnMount() = default;
    FolderOnMount(const FolderOnMount&) = delete;
    FolderOnMount& operator=(const FolderOnMount&) = delete;
    ~FolderOnMount() { leave(); }

    // False, with the reason, where the mount cannot be made here.
    bool make(MountKind kind, std::string& reason) {
        m_kind = kind;
        m_mount = test_support::shared_mount(kind, reason);
        if (m_mount == nullptr) {
            reason = "no " + test_support::mount_kind_name(kind) + " mount here: " + reason;
            return false;
        }
        m_mount->empty();
        m_path = m_mount->path() /
                 ("test-" + std::to_string(::getpid()) + "-" + std::to_string(next_unique_number()));
        std::filesystem::create_directory(m_path);
        return true;
    }
    void leave() {
        if (m_mount == nullptr)
            return;
        m_mount->empty();
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
        m_mount = nullptr;
    }

    const std::filesystem::path& path() const { return m_path; }
    test_support::RealMount* mount() const { return m_mount; }
    MountKind kind() const { return m_kind; }
    bool ignores_case() const { return test_support::ignores_case(m_kind); }
    bool keeps_no_modes() const { return test_support::keeps_no_modes(m_kind); }
    bool has_symbolic_links() const { return test_support::has_symbolic_links(m_kind); }

private:
    MountKind m_kind = MountKind::Tmpfs;
    test_support::RealMount* m_mount = nullptr;
    std::filesystem::path m_path;
};

// Skips the test (from SetUp) where the mount of the test's kind cannot be made.
#define KIV_MAKE_FOLDER_ON_MOUNT(folder, kind)                                                               \
    do {                                                                                                     \
        std::string kiv_reason;                                                                              \
        if (!(folder).make((kind), kiv_reason))                                                              \
            GTEST_SKIP() << kiv_reason;                                                                      \
    } while (false)

class OnEachMount : public ::testing::TestWithParam<MountKind> {
protected:
    void SetUp() override {
        KIV_MAKE_FOLDER_ON_MOUNT(m_folder, GetParam());
        m_mount = m_folder.mount();
        m_root = m_folder.path();
    }
    void TearDown() override { m_folder.leave(); }

    MountKind kind() const { return GetParam(); }
    bool ignores_case() const { return m_folder.ignores_case(); }
    bool keeps_no_modes() const { return m_folder.keeps_no_modes(); }
    bool has_symbolic_links() const { return m_folder.has_symbolic_links(); }

    FolderOnMount m_folder;
    test_support::RealMount* m_mount = nullptr;
    std::filesystem::path m_root; // this test's folder on the mount
};

inline std::string mount_name(const ::testing::TestParamInfo<MountKind>& info) {
    return test_support::mount_kind_name(info.param);
}

} // namespace kiv::platform::test_mounts

// Instantiates the tests of `suite` (a fixture taking a MountKind) once for each mount.
#define KIV_ON_EACH_MOUNT(suite)                                                                             \
    INSTANTIATE_TEST_SUITE_P(Mounts, suite, ::testing::ValuesIn(::kiv::test_support::all_mount_kinds()),     \
                             ::kiv::platform::test_mounts::mount_name)
// The same for the tests of whole jobs (see job_mount_kinds).
#define KIV_ON_EACH_JOB_MOUNT(suite)                                                                         \
    INSTANTIATE_TEST_SUITE_P(Mounts, suite, ::testing::ValuesIn(::kiv::test_support::job_mount_kinds()),     \
                             ::kiv::platform::test_mounts::mount_name)
