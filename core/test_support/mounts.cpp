/*
 * Mounts real file systems for tests, each in a fresh temporary folder that holds the mount point
 * and whatever image or source folder the kind needs. RealMount::make checks privileges and
 * programs first, then builds and mounts step by step, where the first failing step leaves its
 * text in reason and the result is null. What has been acquired so far is kept in the members, so
 * that tear_down can undo a half-built mount as well as a finished one. In between, fill and empty
 * make the disk full and free it again through one filler file. shared_mount keeps one result per
 * kind until the program ends.
 */
#include "core/test_support/mounts.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

namespace kiv::test_support {

namespace fs = std::filesystem;

namespace {

// Where the mounts are made: the temporary folder as the program started, since tests set TMPDIR to
// folders of their own that go with them, and a shared mount outlives the test that made it.
const fs::path mount_base = [] {
    const char* folder = ::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, since an empty base would make the mount folders relative
    // to the current folder.
    return fs::path(folder != nullptr && *folder != '\0' ? folder : "/tmp");
}();

// Runs a program with its arguments, its output collected, and waits for it: whether it exited 0.
bool run(const std::vector<std::string>& arguments, std::string& output) {
    int pipe_ends[2];
    // Both ends close on exec, but the copies dup2 makes do not carry that flag, so the program
    // keeps the write end only as its standard output and error.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        return false;
    }
    if (child == 0) {
        ::dup2(pipe_ends[1], STDOUT_FILENO);
        ::dup2(pipe_ends[1], STDERR_FILENO);
        // With /dev/null as input, a program that asks a question reads end of file instead of
        // waiting on the terminal.
        const int nothing = ::open("/dev/null", O_RDONLY);
        if (nothing >= 0)
            ::dup2(nothing, STDIN_FILENO);
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        // The argument list has to end in a null pointer. execvp returns only when it fails, and
        // exit code 127 then reaches the parent as an ordinary failure; _exit leaves alone the
        // exit handlers and buffers the child copied from its parent.
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_ends[1]);
    char buffer[4096];
    // The parent's write end must be closed before this loop, or read would never report end of
    // file. Reading comes before waiting because a child that fills the pipe would otherwise block
    // while the parent waits for it.
    for (;;) {
        const ssize_t count = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        output.append(buffer, static_cast<size_t>(count));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A program killed by a signal counts as failed too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// On success the output is dropped and reason stays untouched. On failure the trimmed output is
// appended, as in "mkfs.ext4 failed: ...", or left off together with the colon when there was
// none.
bool run(const std::vector<std::string>& arguments, std::string& reason, const std::string& what) {
    std::string output;
    if (run(arguments, output))
        return true;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    reason = what + " failed" + (output.empty() ? std::string() : ": " + output);
    return false;
}

// Whether a program of that name is on the search path (or in the system folders, which root's
// path holds and a test's may not).
bool has_program(const std::string& name) {
    std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        // The last entry has no colon after it, so find gives npos and min cuts that to the
        // length; start then becomes size + 1 and the loop ends. For "/opt/bin:/sbin" the pieces
        // are 0 to 8 and 9 to 14.
        const size_t end = std::min(path.find(':', start), path.size());
        const fs::path candidate = fs::path(path.substr(start, end - start)) / name;
        // Empty entries, such as the one in front when PATH is unset, are skipped and not taken as
        // the current folder.
        if (end > start && ::access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Falls back to the bare name, which execvp then looks up on PATH.
std::string program_path(const std::string& name) {
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (::access((std::string(folder) + name).c_str(), X_OK) == 0)
            return std::string(folder) + name;
    return name;
}

bool missing_program(const std::vector<std::string>& names, std::string& reason) {
    for (const std::string& name : names)
        if (!has_program(name)) {
            reason = name + " is not installed (see tools/install-deps.sh)";
            return true;
        }
    return false;
}

// The file gets its length without being written, so it takes up disk space only as the file
// system inside is used. The shift turns megabytes into bytes: 64 << 20 is 67108864. O_EXCL makes
// an image that already exists a failure.
bool make_image(const fs::path& image, int megabytes, std::string& reason) {
    const int file = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0 || ::ftruncate(file, static_cast<off_t>(megabytes) << 20) != 0) {
        reason = "could not make the image " + image.string() + ": " + std::strerror(errno);
        if (file >= 0)
            ::close(file);
        return false;
    }
    ::close(file);
    return true;
}

bool attach_loop(const fs::path& image, std::string& device, std::string& reason) {
    std::string output;
    if (!run({program_path("losetup"), "--find", "--show", image.string()}, output)) {
        reason = "no loop device could be attached: " + output;
        return false;
    }
    // losetup prints the device it chose followed by a newline, which must go before the text can
    // serve as a path.
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    device = output;
    return !device.empty();
}

bool unmount(const fs::path& point) {
    if (::umount2(point.c_str(), 0) == 0)
        return true;
    // Still busy (a FUSE driver finishing a request): detached now, gone once it is idle.
    return ::umount2(point.c_str(), MNT_DETACH) == 0;
}

} // namespace

std::vector<MountKind> all_mount_kinds() {
    return {MountKind::Exfat, MountKind::Vfat, MountKind::NoModes, MountKind::Ext4, MountKind::Tmpfs};
}

std::vector<MountKind> job_mount_kinds() {
    return {MountKind::Exfat, MountKind::NoModes, MountKind::Ext4, MountKind::Tmpfs};
}

std::string mount_kind_name(MountKind kind) {
    switch (kind) {
    case MountKind::Exfat: return "exfat";
    case MountKind::Vfat: return "vfat";
    case MountKind::NoModes: return "nomodes";
    case MountKind::Ext4: return "ext4";
    case MountKind::Tmpfs: return "tmpfs";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn when a new kind is not handled.
    return "unknown";
}

bool ignores_case(MountKind kind) { return kind == MountKind::Exfat || kind == MountKind::Vfat; }

bool keeps_no_modes(MountKind kind) {
    return kind == MountKind::Exfat || kind == MountKind::Vfat || kind == MountKind::NoModes;
}

// Among these kinds the ones that ignore case are the FAT family, which cannot store symbolic
// links either, so one test answers both questions.
bool has_symbolic_links(MountKind kind) { return !ignores_case(kind); }

bool ascii_names_only(MountKind kind) { return kind == MountKind::Vfat; }

// Everything up to the creation of the work folder only checks, so those early returns leave
// nothing on disk.
std::unique_ptr<RealMount> RealMount::make(MountKind kind, std::string& reason, int megabytes) {
    if (::geteuid() != 0) {
        reason = "mounting a file system needs root";
        return nullptr;
    }
    const bool fuse = kind == MountKind::Exfat || kind == MountKind::Vfat || kind == MountKind::NoModes;
    if (fuse && ::access("/dev/fuse", R_OK | W_OK) != 0) {
        reason = "/dev/fuse is not available";
        return nullptr;
    }
    if ((kind == MountKind::Exfat &&
         missing_program({"mkfs.exfat", "mount.exfat-fuse", "losetup"}, reason)) ||
        (kind == MountKind::Vfat && missing_program({"mkfs.vfat", "fusefat", "losetup"}, reason)) ||
        (kind == MountKind::NoModes && missing_program({"bindfs"}, reason)) ||
        (kind == MountKind::Ext4 && missing_program({"mkfs.ext4", "losetup"}, reason)))
        return nullptr;

    std::unique_ptr<RealMount> mount(new RealMount);
    mount->m_kind = kind;
    mount->m_owner = ::getpid();
    // mkdtemp replaces the XXXXXX in place, hence the mutable string. m_work is set only once that
    // has worked, so a failure here gives tear_down no folder to remove.
    std::string work = (mount_base / ("kiv-mount-" + mount_kind_name(kind) + "-XXXXXX")).string();
    if (::mkdtemp(work.data()) == nullptr) {
        reason = "could not make a folder to mount in: " + std::string(std::strerror(errno));
        return nullptr;
    }
    mount->m_work = work;
    mount->m_mounted = mount->m_work / "mounted";
    const fs::path image = mount->m_work / "image";
    const fs::path source = mount->m_work / "source";
    std::error_code ignored;
    fs::create_directory(mount->m_mounted, ignored);
    // Used by the two kinds that rest on tmpfs; 64 megabytes gives "size=64m,mode=0755". The
    // others take their size from the image.
    const std::string size = "size=" + std::to_string(megabytes) + "m,mode=0755";

    bool made = false;
    switch (kind) {
    case MountKind::Tmpfs:
        made = ::mount("tmpfs", mount->m_mounted.c_str(), "tmpfs", 0, size.c_str()) == 0;
        if (!made)
            reason = "could not mount tmpfs: " + std::string(std::strerror(errno));
        break;
    case MountKind::Ext4:
        // Each step needs the one before it, and && stops at the first failure with its reason
        // kept. The loop device goes straight into the member, so tear_down can detach it even if
        // the mount then fails.
        made = make_image(image, megabytes, reason) &&
               run({program_path("mkfs.ext4"), "-q", "-F", image.string()}, reason, "mkfs.ext4") &&
               attach_loop(image, mount->m_loop_device, reason);
        if (made &&
            ::mount(mount->m_loop_device.c_str(), mount->m_mounted.c_str(), "ext4", 0, nullptr) != 0) {
            reason = "could not mount ext4: " + std::string(std::strerror(errno));
            made = false;
        }
        break;
    case MountKind::Exfat:
        // exFAT stores no owners or modes, so the mount options supply them: umask=022 leaves 0777
        // without 022, which shows as 0755.
        made = make_image(image, megabytes, reason) &&
               run({program_path("mkfs.exfat"), image.string()}, reason, "mkfs.exfat") &&
               attach_loop(image, mount->m_loop_device, reason) &&
               run({program_path("mount.exfat-fuse"), mount->m_loop_device, mount->m_mounted.string(), "-o",
                    "uid=0,gid=0,umask=022"},
                   reason, "mount.exfat-fuse");
        break;
    case MountKind::Vfat:
        made =
            make_image(image, megabytes, reason) &&
            run({program_path("mkfs.vfat"), image.string()}, reason, "mkfs.vfat") &&
            attach_loop(image, mount->m_loop_device, reason) &&
            run({program_path("fusefat"), "-s", "-o", "rw+", mount->m_loop_device, mount->m_mounted.string()},
                reason, "fusefat");
        break;
    case MountKind::NoModes:
        // The folder bindfs shows lies on a small tmpfs of its own, so that it can be filled.
        fs::create_directory(source, ignored);
        if (::mount("tmpfs", source.c_str(), "tmpfs", 0, size.c_str()) != 0) {
            reason = "could not mount tmpfs: " + std::string(std::strerror(errno));
            break;
        }
        // bindfs reports every mode as 0755 and lets chmod succeed without effect.
        made = run({program_path("bindfs"), "--chmod-ignore", "--perms=0755", source.string(),
                    mount->m_mounted.string()},
                   reason, "bindfs");
        // m_mounted_now is still false here, so tear_down would not unmount the source; it has to
        // go before the work folder is removed.
        if (!made)
            unmount(source);
        break;
    }
    if (!made) {
        // The destructor calls tear_down once more on return, which does nothing because the first
        // call cleared the members.
        mount->tear_down();
        return nullptr;
    }
    mount->m_mounted_now = true;
    // This has to follow the mount, so that it changes the root of the mounted file system and not
    // the folder underneath.
    if (kind == MountKind::Ext4 || kind == MountKind::Tmpfs)
        ::chmod(mount->m_mounted.c_str(), 0755);
    return mount;
}

// A forked child holds a copy of this object; only the process that made the mount may take it
// down, or a child's exit would unmount it under its parent.
RealMount::~RealMount() {
    if (::getpid() == m_owner)
        tear_down();
}

void RealMount::tear_down() {
    bool gone = true;
    if (m_mounted_now) {
        empty();
        gone = unmount(m_mounted);
        // The bindfs view goes first because it keeps the tmpfs below it in use. unmount stands
        // before && so that the source is tried even when the view could not be unmounted.
        if (m_kind == MountKind::NoModes)
            gone = unmount(m_work / "source") && gone;
        m_mounted_now = false;
    }
    // Not tied to m_mounted_now, since a failed make may have attached a device without mounting
    // it. It follows the unmount because a mounted device is in use.
    if (!m_loop_device.empty()) {
        std::string ignored;
        // A device a finishing driver still holds is detached once it lets go.
        (void)run({program_path("losetup"), "--detach", m_loop_device}, ignored);
        m_loop_device.clear();
    }
    // Never removed while something may still be mounted below it.
    std::error_code ignored;
    if (gone && !m_work.empty())
        fs::remove_all(m_work, ignored);
    m_work.clear();
}

// Gives true only if the disk really reported being full and, where room was asked for, the cut
// worked. O_APPEND lets a second call carry on with a filler already there.
bool RealMount::fill(unsigned long long room_left) {
    const fs::path filler = m_mounted / ".filler";
    const int file = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (file < 0)
        return false;
    // Written until the disk is full, in ever smaller pieces, and synced between rounds: a file
    // system that reserved room for writes not yet on disk gives some of it back once they are.
    const std::string block(1 << 16, 'x');
    bool full = false;
    for (int round = 0; round < 3; ++round) {
        for (const size_t piece : {size_t{1} << 16, size_t{4096}, size_t{512}, size_t{1}}) {
            for (;;) {
                // A short write counts as progress and the same size is tried again; an error
                // moves on to the next smaller piece, down to single bytes that use up the last
                // block.
                const ssize_t written = ::write(file, block.data(), piece);
                if (written < 0 && errno == EINTR)
                    continue;
                if (written <= 0) {
                    full = full || errno == ENOSPC;
                    break;
                }
            }
        }
        ::fsync(file);
    }
    struct stat info {};
    if (full && room_left > 0 && ::fstat(file, &info) == 0) {
        // Room is made by cutting the end off the filler: 1000000 bytes with room_left 4096 keeps
        // 995904. A filler no larger than room_left is cut to nothing, which avoids a negative
        // length.
        const off_t keep =
            info.st_size > static_cast<off_t>(room_left) ? info.st_size - static_cast<off_t>(room_left) : 0;
        full = ::ftruncate(file, keep) == 0 && ::fsync(file) == 0;
    }
    ::close(file);
    return full;
}

// A filler that does not exist is no error, so this may be called without fill.
void RealMount::empty() { ::unlink((m_mounted / ".filler").c_str()); }

RealMount* shared_mount(MountKind kind, std::string& reason) {
    struct Made {
        std::unique_ptr<RealMount> mount;
        std::string reason;
    };
    // Failures are kept as well: a kind that could not be mounted gives null and the same reason
    // on later calls, without another try. The map owns the mounts, so callers must not delete the
    // pointer.
    static std::map<MountKind, Made> mounts;
    auto found = mounts.find(kind);
    if (found == mounts.end()) {
        Made made;
        made.mount = RealMount::make(kind, made.reason);
        found = mounts.emplace(kind, std::move(made)).first;
    }
    reason = found->second.reason;
    return found->second.mount.get();
}

} // namespace kiv::test_support
