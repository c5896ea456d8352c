#include "core/server/scan_reuse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

#include "core/parallel/parallel_map.h"
#include "core/platform/files.h"
#include "core/server/contents.h"
#include "core/scan/scan.h"

namespace kiv::server {

namespace fs = std::filesystem;

namespace {

int64_t nanoseconds_of(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

InstanceState::Identity identity_of(const struct stat& info) {
    return {
        .device = info.st_dev,
        .inode = info.st_ino,
        .mode = info.st_mode,
        .size = static_cast<uint64_t>(info.st_size),
        .modified_ns = nanoseconds_of(info.st_mtim),
        .changed_ns = nanoseconds_of(info.st_ctim),
    };
}

// The entry `name` of the open folder `folder` (shown as `path`), looked up there: no path is
// walked again for each of the hundreds of jars.
InstanceState::Entry entry_at(int folder, const char* name, std::string path) {
    InstanceState::Entry entry;
    entry.path = std::move(path);
    struct stat own {};
    if (::fstatat(folder, name, &own, AT_SYMLINK_NOFOLLOW) != 0)
        return entry;
    entry.present = true;
    entry.own = identity_of(own);
    struct stat target = own;
    entry.target_present = !S_ISLNK(own.st_mode) || ::fstatat(folder, name, &target, 0) == 0;
    if (entry.target_present)
        entry.target = identity_of(target);
    return entry;
}

InstanceState::Entry entry_of(const fs::path& path) {
    return entry_at(AT_FDCWD, path.c_str(), path.native());
}

// The sorted names of an open folder's listing.
std::shared_ptr<const std::vector<std::string>> names_in(DIR* listing) {
    auto names = std::make_shared<std::vector<std::string>>();
    while (const dirent* item = ::readdir(listing)) {
        const std::string_view name = item->d_name;
        if (name != "." && name != "..")
            names->emplace_back(name);
    }
    std::sort(names->begin(), names->end());
    return names;
}

struct CloseListing {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

// What a state taken with the listings of an earlier one is given of them, and what it keeps.
struct Listings {
    const std::vector<InstanceState::Listing>* known = nullptr;
    std::vector<InstanceState::Listing>& taken;
};

// The entries of a folder (whose own entry is `folder_entry`), sorted by name, and with `depth`
// above 0 those of the folders among them (links to folders followed, as the listing of jars
// follows them). A folder that cannot be listed adds nothing: its own entry tells that. A folder
// of hundreds of jars is looked at on several threads.
void add_listing(std::vector<InstanceState::Entry>& entries, Listings& listings, const fs::path& folder,
                 InstanceState::Entry folder_entry, int depth) {
    std::shared_ptr<const std::vector<std::string>> names;
    if (listings.known != nullptr) {
        const auto same =
            std::find_if(listings.known->begin(), listings.known->end(),
                         [&](const InstanceState::Listing& known) { return known.folder == folder_entry; });
        if (same != listings.known->end())
            names = same->names;
    }
    // The entries are looked up in the folder opened once, listed or not.
    const std::unique_ptr<DIR, CloseListing> listing(::opendir(folder.c_str()));
    if (listing == nullptr)
        return;
    if (names == nullptr)
        names = names_in(listing.get());
    const int folder_fd = ::dirfd(listing.get());
    listings.taken.push_back({std::move(folder_entry), names, entries.size()});
    // The entries' paths are joined as text: a path object for each of hundreds of names would
    // cost more than its stat.
    std::string prefix = folder.native();
    if (!prefix.empty() && prefix.back() != '/')
        prefix += '/';
    std::vector<InstanceState::Entry> found(names->size());
    parallel::run_indexed(
        names->size(),
        [&](size_t index) {
            found[index] = entry_at(folder_fd, (*names)[index].c_str(), prefix + (*names)[index]);
        },
        parallel::workers_for_light_items(names->size()));
    // A folder's entries lie together, before those of the folders among them.
    const size_t first = entries.size();
    entries.reserve(first + found.size());
    std::move(found.begin(), found.end(), std::back_inserter(entries));
    if (depth == 0)
        return;
    for (size_t index = 0; index < names->size(); ++index) {
        const InstanceState::Entry& entry = entries[first + index];
        if (entry.target_present && S_ISDIR(entry.target.mode))
            add_listing(entries, listings, folder / (*names)[index], InstanceState::Entry(entry), depth - 1);
    }
}

// Whether the entry `name` of the open folder `folder` is as `entry` tells.
bool looks_as_it_did(int folder, const char* name, const InstanceState::Entry& entry) {
    const InstanceState::Entry now = entry_at(folder, name, std::string());
    return now.present == entry.present && now.own == entry.own &&
           now.target_present == entry.target_present && now.target == entry.target;
}

// Whether the file system of `path` keeps a change time of its own for every file, which a rewrite
// moves on whatever it does to the modification time. exFAT and FAT keep none (the change time shown
// is the modification time, which `cp -p` or an unpacker sets back), and behind a FUSE or network
// mount nothing says what is kept: only the file systems known to keep one are trusted.
bool keeps_change_times(const fs::path& path) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0)
        return false;
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53UL:     // ext2, ext3, ext4
    case 0x01021994UL: // tmpfs
    case 0x9123683EUL: // btrfs
    case 0x58465342UL: // xfs
    case 0xF2F52010UL: // f2fs
    case 0x2FC12FC1UL: // zfs
    case 0x794C7630UL: // overlayfs
        return true;
    default: return false;
    }
}

int64_t now_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds_of(now);
}

// Whether an entry changed at `since` or later.
bool changed_since(const InstanceState::Entry& entry, int64_t since) {
    return entry.own.modified_ns >= since || entry.own.changed_ns >= since ||
           entry.target.modified_ns >= since || entry.target.changed_ns >= since;
}

// The entries of the folders, in their order.
std::vector<InstanceState::Entry> states_of(const std::vector<fs::path>& folders) {
    std::vector<InstanceState::Entry> states;
    states.reserve(folders.size());
    for (const fs::path& folder : folders)
        states.push_back(entry_of(folder));
    return states;
}

// How many kept reports and config counts an owner holds at most.
constexpr size_t kept_instances = 4;

// Puts `item` first among the kept, in place of the one `same_key` finds, and lets the oldest
// go beyond kept_instances. Called with the owner's lock held; what it lets go is handed back.
template <typename Item, typename SameKey>
std::list<Item> keep_first(std::list<Item>& kept, Item item, SameKey same_key) {
    std::list<Item> gone;
    for (auto at = kept.begin(); at != kept.end();) {
        const auto next = std::next(at);
        if (same_key(*at))
            gone.splice(gone.end(), kept, at);
        at = next;
    }
    kept.push_front(std::move(item));
    if (kept.size() > kept_instances)
        gone.splice(gone.end(), kept, std::prev(kept.end()));
    return gone;
}

std::string key_of(const fs::path& instance, const model::ScanOptions& options) {
    return options.data_dir->native() + '\0' + instance.native() + '\0' +
           (options.include_disabled ? "1" : "0");
}

} // namespace

InstanceState InstanceState::take(const fs::path& instance, const model::ScanOptions& options) {
    return take(instance, options, std::chrono::system_clock::now());
}

InstanceState InstanceState::take(const fs::path& instance, const model::ScanOptions& options,
                                  std::chrono::system_clock::time_point as_of) {
    return take(instance, options, as_of, nullptr);
}

InstanceState InstanceState::take(const fs::path& instance, const model::ScanOptions& options,
                                  std::chrono::system_clock::time_point as_of, const InstanceState& known) {
    return take(instance, options, as_of, &known.m_listings);
}

InstanceState InstanceState::take(const fs::path& instance, const model::ScanOptions& options,
                                  std::chrono::system_clock::time_point as_of,
                                  const std::vector<Listing>* known) {
    InstanceState state;
    state.m_taken_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(as_of.time_since_epoch()).count();
    if (options.data_dir)
        for (const char* file : {"rules/rules.json", "data/client-mod-ids.json", "manifests/create-6.json"})
            state.m_entries.push_back(entry_of(*options.data_dir / file));
    state.m_entries.push_back(entry_of(instance));
    state.m_entries.push_back(entry_of(instance / "minecraftinstance.json"));
    const fs::path mods = instance / "mods";
    state.m_entries.push_back(entry_of(mods));
    // The jars directly in mods/ and one folder below (disabled/ and the others a listing with
    // disabled jars enters).
    Listings listings{known, state.m_listings};
    add_listing(state.m_entries, listings, mods, state.m_entries.back(), 1);
    state.m_change_times_kept = keeps_change_times(instance) && keeps_change_times(mods) &&
                                (!options.data_dir || keeps_change_times(*options.data_dir));
    return state;
}

bool InstanceState::unchanged() const {
    // The entries before the first folder's are each a path of their own.
    const size_t listed_from = m_listings.empty() ? m_entries.size() : m_listings.front().first;
    for (size_t index = 0; index < listed_from; ++index)
        if (!looks_as_it_did(AT_FDCWD, m_entries[index].path.c_str(), m_entries[index]))
            return false;
    // A folder's own entry comes before its listing, so each folder is listed as it was when its
    // names are looked up. One that cannot be opened now is taken as changed: a fresh state decides.
    for (const Listing& listing : m_listings) {
        const std::unique_ptr<DIR, CloseListing> folder(::opendir(listing.folder.path.c_str()));
        if (folder == nullptr)
            return false;
        const int folder_fd = ::dirfd(folder.get());
        const std::vector<std::string>& names = *listing.names;
        std::atomic<bool> changed = false;
        parallel::run_indexed(
            names.size(),
            [&](size_t index) {
                if (!changed.load(std::memory_order_relaxed) &&
                    !looks_as_it_did(folder_fd, names[index].c_str(), m_entries[listing.first + index]))
                    changed.store(true, std::memory_order_relaxed);
            },
            parallel::workers_for_light_items(names.size()));
        if (changed)
            return false;
    }
    return true;
}

bool InstanceState::settled(std::chrono::nanoseconds margin) const {
    if (!m_change_times_kept)
        return false;
    const int64_t since = m_taken_ns - margin.count();
    return std::none_of(m_entries.begin(), m_entries.end(),
                        [&](const Entry& entry) { return changed_since(entry, since); });
}

ScanReuse::ScanReuse(std::chrono::nanoseconds settle_margin) : m_settle_margin(settle_margin) {}

Result<std::shared_ptr<const model::ScanReport>> ScanReuse::scan(const fs::path& instance,
                                                                 const model::ScanOptions& options) {
    if (!options.data_dir) {
        // Without a data directory the scan looks for one itself, in places the state does not
        // cover: nothing is kept.
        {
            std::lock_guard lock(m_mutex);
            ++m_scans_run;
        }
        return std::make_shared<const model::ScanReport>(TRY(scan::scan_instance(instance, options)));
    }
    return scan_with(key_of(instance, options), instance, options, std::nullopt);
}

Result<std::shared_ptr<const model::ScanReport>> ScanReuse::reuse_or_scan(const fs::path& instance,
                                                                          const model::ScanOptions& options) {
    if (!options.data_dir)
        return scan(instance, options);
    const std::string key = key_of(instance, options);
    std::shared_ptr<const InstanceState> kept_state;
    std::shared_ptr<const model::ScanReport> kept_report;
    {
        std::lock_guard lock(m_mutex);
        if (const auto kept = kept_under(key); kept != m_kept.end()) {
            kept_state = kept->state;
            kept_report = kept->report;
        }
    }
    if (kept_state && kept_state->unchanged()) {
        std::lock_guard lock(m_mutex);
        if (const auto kept = kept_under(key); kept != m_kept.end() && kept->state == kept_state)
            m_kept.splice(m_kept.begin(), m_kept, kept);
        return kept_report;
    }
    // The kept state gives its folders' names to the new one while the folders are unchanged:
    // of thousands of jars, listing them again and sorting their names costs more than their stats.
    InstanceState state =
        kept_state ? InstanceState::take(instance, options, std::chrono::system_clock::now(), *kept_state)
                   : InstanceState::take(instance, options);
    {
        std::lock_guard lock(m_mutex);
        const auto kept = kept_under(key);
        if (kept != m_kept.end() && *kept->state == state) {
            m_kept.splice(m_kept.begin(), m_kept, kept);
            return m_kept.front().report;
        }
    }
    return scan_with(key, instance, options, std::move(state));
}

uint64_t ScanReuse::scans_run() const {
    std::lock_guard lock(m_mutex);
    return m_scans_run;
}

Result<std::shared_ptr<const model::ScanReport>> ScanReuse::scan_with(const std::string& key,
                                                                      const fs::path& instance,
                                                                      const model::ScanOptions& options,
                                                                      std::optional<InstanceState> taken) {
    {
        std::lock_guard lock(m_mutex);
        ++m_scans_run;
    }
    // Without a state taken already, one is taken beside the scan, on another thread: its
    // hundreds of stats fall in the time the scan settles its data and lists the jars, while the
    // processors wait for the reading to begin. Dated from before the scan began, the state is
    // settled only when nothing it names changed from then (less the margin) until it looked,
    // and then the scan read what it describes, whenever each read came.
    InstanceState state;
    Result<model::ScanReport> report = CoreError::other("no scan");
    if (taken) {
        state = std::move(*taken);
        std::list<Kept> replaced = take_replaced();
        if (replaced.empty())
            report = run_scan(instance, options);
        else
            parallel::run_beside([&] { replaced.clear(); }, [&] { report = run_scan(instance, options); });
    } else {
        // With no thread to spare, the state is taken first, as it would be for a plan.
        const auto began = std::chrono::system_clock::now();
        parallel::run_beside(
            [&] {
                state = InstanceState::take(instance, options, began);
                take_replaced(); // freed here
            },
            [&] { report = run_scan(instance, options); });
    }
    if (report.is_error())
        return report.release_error();
    auto shared = std::make_shared<const model::ScanReport>(report.release_value());
    // A report is kept only when the state can tell a later change.
    if (!state.settled(m_settle_margin))
        return shared;
    std::lock_guard lock(m_mutex);
    m_replaced.splice(m_replaced.end(),
                      keep_first(m_kept,
                                 Kept{key, std::make_shared<const InstanceState>(std::move(state)), shared},
                                 [&](const Kept& item) { return item.key == key; }));
    return shared;
}

std::list<ScanReuse::Kept> ScanReuse::take_replaced() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_replaced, {});
}

std::list<ScanReuse::Kept>::iterator ScanReuse::kept_under(const std::string& key) {
    return std::find_if(m_kept.begin(), m_kept.end(), [&](const Kept& item) { return item.key == key; });
}

Result<model::ScanReport> ScanReuse::run_scan(const fs::path& instance, const model::ScanOptions& options) {
    auto data = diagnosis_data(options);
    if (data.is_error())
        return data.release_error();
    return scan::scan_instance(instance, options, **data);
}

Result<std::shared_ptr<const scan::DiagnosisData>>
ScanReuse::diagnosis_data(const model::ScanOptions& options) {
    std::vector<fs::path> files;
    if (options.data_dir) {
        files = {*options.data_dir / "rules/rules.json", *options.data_dir / "data/client-mod-ids.json",
                 *options.data_dir / "manifests/create-6.json"};
        std::optional<KeptData> kept;
        {
            std::lock_guard lock(m_mutex);
            const auto found =
                std::find_if(m_kept_data.begin(), m_kept_data.end(),
                             [&](const KeptData& item) { return item.data_dir == *options.data_dir; });
            if (found != m_kept_data.end())
                kept = *found;
        }
        if (kept && states_of(files) == kept->states)
            return kept->data;
    }
    const int64_t began = now_ns();
    auto loaded = scan::load_diagnosis_data(options);
    {
        std::lock_guard lock(m_mutex);
        ++m_diagnosis_loads;
    }
    if (loaded.is_error())
        return loaded.release_error();
    auto data = std::make_shared<const scan::DiagnosisData>(loaded.release_value());
    // Without a data directory the search decides, from places no state covers: nothing is kept.
    if (!options.data_dir)
        return data;
    std::vector<InstanceState::Entry> states = states_of(files);
    const int64_t since = began - m_settle_margin.count();
    if (!keeps_change_times(*options.data_dir) ||
        std::any_of(states.begin(), states.end(),
                    [&](const InstanceState::Entry& entry) { return changed_since(entry, since); }))
        return data;
    std::lock_guard lock(m_mutex);
    keep_first(m_kept_data, KeptData{*options.data_dir, std::move(states), data},
               [&](const KeptData& item) { return item.data_dir == *options.data_dir; });
    return data;
}

uint64_t ScanReuse::diagnosis_loads() const {
    std::lock_guard lock(m_mutex);
    return m_diagnosis_loads;
}

uint64_t ScanReuse::count_configs(const fs::path& instance) {
    const std::string key = instance.native();
    std::optional<KeptConfigCount> kept;
    {
        std::lock_guard lock(m_mutex);
        const auto found = std::find_if(m_kept_config_counts.begin(), m_kept_config_counts.end(),
                                        [&](const KeptConfigCount& item) { return item.instance == key; });
        if (found != m_kept_config_counts.end())
            kept = *found;
    }
    // config/ itself is looked at whether or not it is a folder, so that one made since shows.
    const fs::path config = instance / "config";
    if (kept && states_of(kept->folders) == kept->states)
        return kept->count;

    // The folders are looked at after they were listed; the count stands for them only when none
    // of them changed from before the listing began until then.
    const int64_t began = now_ns();
    std::vector<fs::path> folders{config};
    std::vector<fs::path> listed;
    const uint64_t count = count_server_configs(instance, listed);
    if (!listed.empty() && listed.front() == config)
        listed.erase(listed.begin());
    folders.insert(folders.end(), listed.begin(), listed.end());
    std::vector<InstanceState::Entry> states = states_of(folders);
    const int64_t since = began - m_settle_margin.count();
    // A config/ that is missing shows when it is made whatever the times; a folder that is there
    // counts only on a file system whose times tell every change.
    bool settled = true;
    for (size_t index = 0; index < folders.size() && settled; ++index)
        settled = !states[index].present ||
                  (keeps_change_times(folders[index]) && !changed_since(states[index], since));
    std::lock_guard lock(m_mutex);
    ++m_config_counts_run;
    if (!settled)
        return count;
    keep_first(m_kept_config_counts, KeptConfigCount{key, std::move(folders), std::move(states), count},
               [&](const KeptConfigCount& item) { return item.instance == key; });
    return count;
}

uint64_t ScanReuse::config_counts_run() const {
    std::lock_guard lock(m_mutex);
    return m_config_counts_run;
}

} // namespace kiv::server
