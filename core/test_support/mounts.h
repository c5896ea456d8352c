#pragma once

// For tests only: real file systems mounted on small loop images, so that the writers are tried on
// what users really have (a USB stick formatted exFAT or FAT, a share that keeps no modes) and not
// on an imitation of it. Mounting needs root, /dev/fuse for the FUSE drivers, free loop devices and
// the tools (mkfs.exfat, mount.exfat-fuse, mkfs.vfat, fusefat, bindfs, mkfs.ext4); where any of
// that is missing the mount is not made and the reason is given, for the test to be reported
// skipped with it. Every mount is unmounted and its loop device detached when its owner goes,
// also when a test failed.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kiv::test_support {

enum class MountKind {
    Exfat,   // exFAT through FUSE (exfat-fuse): no modes, case ignored, no hard links, no rename flags
    Vfat,    // FAT through FUSE (fusefat): as exFAT
    NoModes, // bindfs over a folder with its chmod ignored: every file shows 0755, the rest as below
    Ext4,    // ext4 on a loop image
    Tmpfs,
};

// Every kind, in the order above.
std::vector<MountKind> all_mount_kinds();
// The kinds whole jobs are tried on: all but FAT, whose only FUSE driver here (fusefat) is not
// the file system users have but a rough one of its own: it fails a write after a rewrite of an
// earlier part of the file (as a zip's headers are completed) with EPERM, refuses every name that
// is not ASCII, and hangs under parallel requests. exFAT lacks all that FAT lacks; the layer's own
// steps are still tried on FAT (all_mount_kinds).
std::vector<MountKind> job_mount_kinds();
// "exfat", "vfat", "nomodes", "ext4", "tmpfs": for test names.
std::string mount_kind_name(MountKind kind);

// What the kinds are known to lack, for the tests' expectations (the writers find it out themselves).
bool ignores_case(MountKind kind);
bool keeps_no_modes(MountKind kind);
bool has_symbolic_links(MountKind kind);
// fusefat refuses every name that is not ASCII (EPERM); the kernel's vfat would not.
bool ascii_names_only(MountKind kind);

// One mounted file system, owned by root, its root folder 0755; unmounted (and its image and loop
// device gone) when the object goes. Only the process that made it unmounts it: a child that a
// test forked and that ends normally leaves it alone.
class RealMount {
public:
    // Mounts a fresh file system of `kind` with about `megabytes` of room; null with `reason` set
    // when it cannot be made here.
    static std::unique_ptr<RealMount> make(MountKind kind, std::string& reason, int megabytes = 24);
    ~RealMount();
    RealMount(const RealMount&) = delete;
    RealMount& operator=(const RealMount&) = delete;

    MountKind kind() const { return m_kind; }
    const std::filesystem::path& path() const { return m_mounted; }

    // Fills the file system up to at most `room_left` free bytes with a file of its own
    // (".filler" in the root), so that the next writes find the disk full; empty() gives it back.
    bool fill(unsigned long long room_left = 0);
    void empty();

private:
    RealMount() = default;
    void tear_down();

    MountKind m_kind = MountKind::Tmpfs;
    int m_owner = 0;              // the process that mounted it
    std::filesystem::path m_work; // holds the image, the mount point and a bindfs source
    std::filesystem::path m_mounted;
    std::string m_loop_device;
    bool m_mounted_now = false;
};

// The mount of `kind` that every test of this program shares (made on first use and torn down when
// the program ends): null with `reason` set where it cannot be made. Tests make a folder of their
// own inside it and remove it afterwards.
RealMount* shared_mount(MountKind kind, std::string& reason);

} // namespace kiv::test_support
