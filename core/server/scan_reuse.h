#pragma once

// Scans of an instance kept for reuse while the instance is unchanged: the server panel plans a
// dry run after every pause in typing, and each plan needs the scan of the same folder. A kept
// report serves only while everything the scan read is as it was when the scan began: the data
// directory's three files, the instance folder, its minecraftinstance.json, and every entry of
// mods/ and of its sub-folders (the jars and, through links, what they name), each by its file
// system identity, size and change times. The owner (the shell) holds one ScanReuse for all its
// commands; nothing here is process-wide.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/model/scan_records.h"
#include "core/scan/scan.h"

namespace kiv::server {

// What the file system tells of the entries a scan reads, in a fixed order.
class InstanceState {
public:
    // Taken before the scan it describes; a file that changes while the scan reads it then no
    // longer matches what is taken afterwards.
    static InstanceState take(const std::filesystem::path& instance, const model::ScanOptions& options);
    // The same, dated `as_of` (a moment before it is taken): settled then also tells that nothing
    // changed from that moment until the state was taken.
    static InstanceState take(const std::filesystem::path& instance, const model::ScanOptions& options,
                              std::chrono::system_clock::time_point as_of);
    // The same, with the names of a folder taken from `known` (a state taken before, and settled)
    // where the folder's own entry is as it was then: a name added, removed or renamed in a folder
    // moves its modification and change times on, as a rewrite moves those of a file. Each entry
    // is still looked at.
    static InstanceState take(const std::filesystem::path& instance, const model::ScanOptions& options,
                              std::chrono::system_clock::time_point as_of, const InstanceState& known);

    // The same entries, each as it was (when they were taken plays no part).
    bool operator==(const InstanceState& other) const { return m_entries == other.m_entries; }
    // Whether a state taken now with this one's names would equal it: every entry is looked at
    // again where it was found, each folder opened once, until the first that differs. Nothing is
    // made of what is seen, so a plan that finds nothing changed pays only for the stats.
    bool unchanged() const;
    // Whether no entry changed within `margin` before the state was taken: a change that fell in
    // the same tick of the file system's clock as one made after it would not show in its times.
    // Never where a file system read keeps no change time of its own (see keeps_change_times): a
    // rewrite of the same size with the old modification time put back would not show at all.
    bool settled(std::chrono::nanoseconds margin) const;

    // What one stat of a file tells of it.
    struct Identity {
        uint64_t device = 0, inode = 0, mode = 0, size = 0;
        int64_t modified_ns = 0, changed_ns = 0;

        bool operator==(const Identity&) const = default;
    };
    struct Entry {
        std::string path;
        bool present = false;
        Identity own;
        // What a link names, for a link; equal to the entry itself otherwise.
        bool target_present = false;
        Identity target;

        bool operator==(const Entry&) const = default;
    };

    // The names found in one folder, sorted, with the folder's entry as it was just before, and
    // where the entries of those names begin among the state's entries.
    struct Listing {
        Entry folder;
        std::shared_ptr<const std::vector<std::string>> names;
        size_t first = 0;
    };

private:
    static InstanceState take(const std::filesystem::path& instance, const model::ScanOptions& options,
                              std::chrono::system_clock::time_point as_of, const std::vector<Listing>* known);

    std::vector<Entry> m_entries;
    std::vector<Listing> m_listings;
    int64_t m_taken_ns = 0;
    bool m_change_times_kept = false;
};

// A change within this long before a scan keeps its report from being reused: coarse file
// systems (FAT, some network shares) tick their times in seconds.
inline constexpr std::chrono::nanoseconds scan_settle_margin = std::chrono::seconds(2);

class ScanReuse {
public:
    explicit ScanReuse(std::chrono::nanoseconds settle_margin = scan_settle_margin);

    // A fresh scan (scan::scan_instance), kept for later reuse when the instance had settled. The
    // report is shared with what is kept, never copied.
    Result<std::shared_ptr<const model::ScanReport>> scan(const std::filesystem::path& instance,
                                                          const model::ScanOptions& options);
    // The kept report of the same instance and options when the instance is unchanged since,
    // else a fresh scan as above. The report is the one the scan gave, its time stamp included.
    Result<std::shared_ptr<const model::ScanReport>> reuse_or_scan(const std::filesystem::path& instance,
                                                                   const model::ScanOptions& options);

    // How many scans this object has run (not counting reuses).
    uint64_t scans_run() const;

    // The data directory's files a scan loads first (scan::load_diagnosis_data), kept while
    // rules/rules.json and data/client-mod-ids.json are as they were when loaded, on the same
    // terms as a scan. A failure is never kept, so it is the one a fresh load gives.
    Result<std::shared_ptr<const scan::DiagnosisData>> diagnosis_data(const model::ScanOptions& options);
    // How many times this object has loaded a data directory's files (not counting reuses).
    uint64_t diagnosis_loads() const;

    // count_server_configs of the instance, kept while config/ and every folder below it that the
    // count listed are as they were (by identity, size and change times): a config file added,
    // removed or renamed changes the folder that holds it, and what is in a file plays no part in
    // the count. Kept, as a scan is, only where the folders had settled when they were counted.
    uint64_t count_configs(const std::filesystem::path& instance);
    // How many times this object has listed an instance's config folders (not counting reuses).
    uint64_t config_counts_run() const;

private:
    struct Kept {
        std::string key;
        std::shared_ptr<const InstanceState> state;
        std::shared_ptr<const model::ScanReport> report;
    };
    // A scan kept under `key`, with the state taken before it, or, without one, beside it.
    Result<std::shared_ptr<const model::ScanReport>> scan_with(const std::string& key,
                                                               const std::filesystem::path& instance,
                                                               const model::ScanOptions& options,
                                                               std::optional<InstanceState> taken);

    // The reports that newer ones replaced among the kept, handed over to be freed: at thousands of
    // jars a report is tens of thousands of records, so they are freed beside the next scan rather
    // than while a reply waits.
    std::list<Kept> take_replaced();
    // The kept scan of `key`, or m_kept.end(). Called with the lock held.
    std::list<Kept>::iterator kept_under(const std::string& key);

    // A scan of the instance from kept or freshly loaded data.
    Result<model::ScanReport> run_scan(const std::filesystem::path& instance,
                                       const model::ScanOptions& options);

    struct KeptData {
        std::filesystem::path data_dir;
        std::vector<InstanceState::Entry> states; // of its two files
        std::shared_ptr<const scan::DiagnosisData> data;
    };
    struct KeptConfigCount {
        std::string instance;
        std::vector<std::filesystem::path> folders; // config/ first
        std::vector<InstanceState::Entry> states;   // of `folders`, in their order
        uint64_t count = 0;
    };

    std::chrono::nanoseconds m_settle_margin;
    mutable std::mutex m_mutex;
    std::list<Kept> m_kept;     // most recent first
    std::list<Kept> m_replaced; // let go of by the next scan
    uint64_t m_scans_run = 0;
    std::list<KeptData> m_kept_data; // most recent first
    uint64_t m_diagnosis_loads = 0;
    std::list<KeptConfigCount> m_kept_config_counts; // most recent first
    uint64_t m_config_counts_run = 0;
};

} // namespace kiv::server
