#include "core/platform/case_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "core/base/text.h"
#include "core/base/unique_number.h"
#include "core/platform/entry_listing.h"
#include "core/platform/files.h"
#include "core/platform/locked_entries.h"
#include "core/platform/owned_fd.h"
#include "core/platform/pending_file.h"

namespace kiv::platform {

namespace {

CoreError last_error() { return CoreError::from_errno(errno); }

// Fills `out` from the open file at `offset` as far as the file reaches; the count read, or
// nothing on a read error.
std::optional<size_t> read_full_at(int descriptor, std::string& out, uint64_t offset) {
    size_t filled = 0;
    while (filled < out.size()) {
        const Result<size_t> count =
            read_some_at(descriptor, out.data() + filled, out.size() - filled, offset + filled);
        if (count.is_error())
            return std::nullopt;
        if (*count == 0)
            break;
        filled += *count;
    }
    return filled;
}

// Whether the regular files `first` and `second` of the open folder hold the same bytes (both
// opened through no link).
bool hold_same_bytes(int folder, const std::string& first, const std::string& second) {
    const OwnedFd one{::openat(folder, first.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    const OwnedFd other{::openat(folder, second.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!one.is_open() || !other.is_open())
        return false;
    std::string left(1 << 16, '\0');
    std::string right(1 << 16, '\0');
    for (uint64_t offset = 0;;) {
        const std::optional<size_t> read_left = read_full_at(one.get(), left, offset);
        const std::optional<size_t> read_right = read_full_at(other.get(), right, offset);
        if (!read_left || !read_right || *read_left != *read_right ||
            std::string_view(left.data(), *read_left) != std::string_view(right.data(), *read_right))
            return false;
        if (*read_left < left.size())
            return true;
        offset += *read_left;
    }
}

} // namespace

bool keeps_modes(int descriptor) {
    struct stat before {};
    if (::fstat(descriptor, &before) != 0)
        return true;
    const mode_t mode = before.st_mode & 07777;
    const mode_t probe = mode ^ S_IXUSR;
    if (::fchmod(descriptor, probe) != 0)
        return false;
    struct stat after {};
    const bool kept = ::fstat(descriptor, &after) == 0 && (after.st_mode & 07777) == probe;
    (void)::fchmod(descriptor, mode);
    return kept;
}

void WrittenFiles::add(int folder, std::string name) {
    for (const Entry& entry : m_entries)
        if (entry.folder == folder && entry.name == name)
            return;
    m_entries.push_back({folder, std::move(name)});
}

std::vector<WrittenFiles::TakenOver> WrittenFiles::taken_over() const {
    std::vector<TakenOver> taken;
    std::vector<std::pair<int, std::set<std::string>>> listings;
    const auto listing_of = [&listings](int folder) -> const std::set<std::string>& {
        for (const auto& [listed, names] : listings)
            if (listed == folder)
                return names;
        const std::vector<std::string> names = entry_names_at(folder);
        return listings.emplace_back(folder, std::set<std::string>(names.begin(), names.end())).second;
    };
    for (const Entry& entry : m_entries) {
        const std::set<std::string>& listed = listing_of(entry.folder);
        if (listed.contains(entry.name))
            continue;
        for (const Entry& other : m_entries)
            if (other.folder == entry.folder && other.name != entry.name &&
                to_ascii_lower(other.name) == to_ascii_lower(entry.name)) {
                taken.push_back({entry.name, other.name, entry.folder});
                break;
            }
    }
    return taken;
}

bool may_be_one_file(const struct stat& one, const struct stat& other) {
    const auto same_time = [](const timespec& left, const timespec& right) {
        return left.tv_sec == right.tv_sec && left.tv_nsec == right.tv_nsec;
    };
    return one.st_dev == other.st_dev &&
           (one.st_ino == other.st_ino ||
            (S_ISREG(one.st_mode) && one.st_mode == other.st_mode && one.st_size == other.st_size &&
             same_time(one.st_mtim, other.st_mtim) && same_time(one.st_ctim, other.st_ctim)));
}

bool are_one_file_at(int folder, const std::string& first, const std::string& second) {
    if (first == second)
        return false;
    struct stat one {};
    struct stat other {};
    // The cheap tests first: two files of one folder seldom agree in all of these.
    if (::fstatat(folder, first.c_str(), &one, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(folder, second.c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0 || !may_be_one_file(one, other))
        return false;
    const std::vector<std::string> listed = entry_names_at(folder);
    const auto lists = [&listed](const std::string& name) {
        return std::find(listed.begin(), listed.end(), name) != listed.end();
    };
    if (lists(first) == lists(second))
        return false;
    // Two files of one size written in the same moment show the same times where they are kept
    // coarsely (exFAT: 10 ms), so what the two look-ups read decides.
    return one.st_ino == other.st_ino || hold_same_bytes(folder, first, second);
}

std::string taken_over_text(const WrittenFiles::TakenOver& taken, const fs::path& shown) {
    return case_twins_text(taken.name, taken.by, shown);
}

std::string case_twins_text(std::string_view first, std::string_view second, const fs::path& shown) {
    return std::string(first) + " and " + std::string(second) + " are one file in " + path_to_text(shown) +
           ", whose file system does not tell upper from lower case, so only one of them could be "
           "written. Rename one of them and try again.";
}

std::optional<std::pair<std::string, std::string>> first_case_twins(const std::vector<std::string>& names) {
    std::map<std::string, std::string> by_folded;
    for (const std::string& name : names) {
        const auto [found, fresh] = by_folded.emplace(to_ascii_lower(name), name);
        if (!fresh && found->second != name)
            return std::pair{found->second, name};
    }
    return std::nullopt;
}

Result<bool> tells_case_apart(int folder, const WriteStepHook& hook) {
    TRY(before_step(hook, WriteStep::CreateFile));
    // A name of the temporaries' form, so that what a killed run left goes with the next clean-up
    // (see remove_abandoned_temporaries), and locked while it lives, so that no other run's clean-up
    // takes it meanwhile.
    const std::string stem = "case-probe" + std::string(temporary_marker) + std::to_string(::getpid()) + "-";
    LockedEntry probe =
        TRY(create_locked_entry([&stem] { return stem + std::to_string(next_unique_number()); },
                                [folder](std::string& name) {
                                    return ::openat(folder, name.c_str(),
                                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                                }));
    // The probe holds its own name: the twin is the probe itself only when it reads the same (inode
    // numbers prove nothing where a FUSE driver numbers every name looked up anew).
    Result<bool> apart = true;
    if (auto written = write_all(probe.descriptor.get(), probe.name); written.is_error())
        apart = written.release_error();
    std::string twin = probe.name;
    for (char& letter : twin)
        if (letter >= 'a' && letter <= 'z')
            letter = static_cast<char>(letter - 'a' + 'A');
    if (apart) {
        const OwnedFd other{::openat(folder, twin.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (other.is_open()) {
            std::string content(probe.name.size() + 1, '\0');
            Result<size_t> count = read_some(other.get(), content.data(), content.size());
            apart = !count || std::string_view(content.data(), *count) != probe.name;
        } else if (errno != ENOENT && errno != ELOOP) {
            apart = last_error();
        }
    }
    if (auto removing = before_step(hook, WriteStep::Remove); removing.is_error())
        return removing.release_error();
    // Closed first: a FUSE driver keeps a file removed while open under a hidden name until it is
    // closed, which would leave the folder not empty for that while.
    probe.descriptor = OwnedFd();
    ::unlinkat(folder, probe.name.c_str(), 0);
    return apart;
}

Result<void> check_case_twins(int folder, const std::vector<std::string>& names, const fs::path& shown,
                              const WriteStepHook& hook) {
    const auto twins = first_case_twins(names);
    if (!twins)
        return {};
    Result<bool> apart = tells_case_apart(folder, hook);
    if (apart.is_error())
        return file_error("Could not write into", shown, apart.error());
    if (!*apart)
        return CoreError::other(case_twins_text(twins->first, twins->second, shown));
    return {};
}

} // namespace kiv::platform
