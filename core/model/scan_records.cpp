#include "core/model/scan_records.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/parallel/parallel_map.h"

namespace kiv::model {

namespace {

template <typename Enumeration, size_t N>
std::string_view word_of(Enumeration value, const std::array<std::string_view, N>& words) {
    const auto index = static_cast<size_t>(value);
    return index < N ? words[index] : std::string_view();
}

constexpr std::array<std::string_view, 5> loader_words = {"fabric", "forge", "neoforge", "quilt", "unknown"};
constexpr std::array<std::string_view, 5> loader_names = {"Fabric", "Forge", "NeoForge", "Quilt", "Unknown"};
constexpr std::array<std::string_view, 4> environment_words = {"client", "server", "universal", "unknown"};
constexpr std::array<std::string_view, 3> dependency_words = {"required", "optional", "incompatible"};
constexpr std::array<std::string_view, 3> severity_words = {"info", "warning", "blocking"};
constexpr std::array<std::string_view, 3> confidence_words = {"low", "medium", "high"};

} // namespace

std::string_view json_word(LoaderType value) { return word_of(value, loader_words); }
std::string_view json_word(ModEnvironment value) { return word_of(value, environment_words); }
std::string_view json_word(DependencyType value) { return word_of(value, dependency_words); }
std::string_view json_word(Severity value) { return word_of(value, severity_words); }
std::string_view json_word(Confidence value) { return word_of(value, confidence_words); }
std::string_view display_name(LoaderType value) { return word_of(value, loader_names); }

void write_json(json::Writer& writer, LoaderType value) { writer.string(json_word(value)); }
void write_json(json::Writer& writer, ModEnvironment value) { writer.string(json_word(value)); }
void write_json(json::Writer& writer, DependencyType value) { writer.string(json_word(value)); }
void write_json(json::Writer& writer, Severity value) { writer.string(json_word(value)); }
void write_json(json::Writer& writer, Confidence value) { writer.string(json_word(value)); }

void write_json(json::Writer& writer, const ModDependency& record) {
    writer.begin_object();
    writer.member("mod_id", record.mod_id);
    writer.member("version_range", record.version_range);
    writer.member("dependency_type", record.dependency_type);
    writer.end_object();
}

void write_json(json::Writer& writer, const ModInfo& record) {
    writer.begin_object();
    writer.member("file_name", record.file_name);
    writer.member("file_path", record.file_path);
    writer.member("mod_id", record.mod_id);
    writer.member("display_name", record.display_name);
    writer.member("version", record.version);
    writer.member("loader", record.loader);
    writer.member("environment", record.environment);
    writer.member("dependencies", record.dependencies);
    writer.member("disabled", record.disabled);
    writer.end_object();
}

void write_json(json::Writer& writer, const LoaderInfo& record) {
    writer.begin_object();
    writer.member("loader_type", record.loader_type);
    writer.member("version", record.version);
    writer.end_object();
}

namespace {

// Many records (the mods of a large instance, the findings of its scan) in the compact layout of
// a reply, written on several threads, each a run of them: the runs put in in their order are the
// text a single writer gives. None where one thread writes them (the pretty layout of files, or
// too few records to share).
struct RecordRuns {
    std::vector<std::string> runs; // each a compact array of its records
    size_t size = 0;               // of all the runs
};

// The runs a list of records is shared in, none written yet; none where one thread writes them.
template <typename Record>
std::optional<RecordRuns> planned_runs(const json::Writer& writer, const std::vector<Record>& records) {
    // A record takes about as long to write as a few system calls take.
    const size_t workers = parallel::workers_for_light_items(records.size());
    if (writer.layout() != json::Layout::Compact || workers <= 1)
        return std::nullopt;
    RecordRuns planned;
    planned.runs.resize(workers);
    return planned;
}

size_t planned_count(const std::optional<RecordRuns>& runs) { return runs ? runs->runs.size() : 0; }

// Writes run `run` of `records` into `runs`.
template <typename Record> void write_run(const std::vector<Record>& records, RecordRuns& runs, size_t run) {
    const size_t count = runs.runs.size();
    json::Writer part(json::Layout::Compact);
    part.begin_array();
    for (size_t index = records.size() * run / count; index < records.size() * (run + 1) / count; ++index)
        write_json(part, records[index]);
    part.end_array();
    runs.runs[run] = part.take();
}

void count_sizes(std::optional<RecordRuns>& runs) {
    if (runs)
        for (const std::string& run : runs->runs)
            runs->size += run.size();
}

// The runs of one list, written on the workers.
template <typename Record>
std::optional<RecordRuns> record_runs(const json::Writer& writer, const std::vector<Record>& records) {
    std::optional<RecordRuns> written = planned_runs(writer, records);
    if (written)
        parallel::run_indexed(written->runs.size(), [&](size_t run) { write_run(records, *written, run); });
    count_sizes(written);
    return written;
}

template <typename Record>
void records_member(json::Writer& writer, json::Name name, const std::vector<Record>& records,
                    const std::optional<RecordRuns>& written) {
    if (!written) {
        writer.member(name, records);
        return;
    }
    writer.key(name.text());
    writer.begin_array();
    // Each run without its brackets; a run of no records adds nothing.
    for (const std::string& run : written->runs)
        if (run.size() > 2)
            writer.compact_values(std::string_view(run).substr(1, run.size() - 2));
    writer.end_array();
}

void write_instance(json::Writer& writer, const InstanceInfo& record, const std::optional<RecordRuns>& mods) {
    writer.begin_object();
    writer.member("name", record.name);
    writer.member("root_path", record.root_path);
    writer.member("launcher", record.launcher);
    writer.member("minecraft_version", record.minecraft_version);
    writer.member("loader", record.loader);
    records_member(writer, "mods", record.mods, mods);
    writer.end_object();
}

// Room for what the runs hold and for the records around them, so that the reply is not copied
// as it grows.
constexpr size_t room_around_runs = 64 << 10;

} // namespace

void write_json(json::Writer& writer, const InstanceInfo& record) {
    const auto mods = record_runs(writer, record.mods);
    if (mods)
        writer.reserve(mods->size + room_around_runs);
    write_instance(writer, record, mods);
}

void write_json(json::Writer& writer, const SuggestedAction& record) {
    writer.begin_object();
    writer.member("id", record.id);
    writer.member("label", record.label);
    writer.member("action_type", record.action_type);
    writer.member_if_present("payload", record.payload);
    writer.end_object();
}

void write_json(json::Writer& writer, const Finding& record) {
    writer.begin_object();
    writer.member("id", record.id);
    writer.member("severity", record.severity);
    writer.member("confidence", record.confidence);
    writer.member("title", record.title);
    writer.member("explanation", record.explanation);
    writer.member("affected_mods", record.affected_mods);
    writer.member("suggested_actions", record.suggested_actions);
    writer.member("sources", record.sources);
    writer.member_if_present("technical_details", record.technical_details);
    writer.member_if_present("rule_id", record.rule_id);
    writer.end_object();
}

void write_json(json::Writer& writer, const ScanSummary& record) {
    writer.begin_object();
    writer.member("blocking", record.blocking);
    writer.member("warning", record.warning);
    writer.member("info", record.info);
    writer.member("ok", record.ok);
    writer.end_object();
}

void write_json(json::Writer& writer, const ScanReport& record) {
    // The runs of both lists are written in one call of the workers: each call waits for its
    // threads to start.
    std::optional<RecordRuns> mods = planned_runs(writer, record.instance.mods);
    std::optional<RecordRuns> issues = planned_runs(writer, record.issues);
    const size_t mod_runs = planned_count(mods);
    if (const size_t runs = mod_runs + planned_count(issues); runs > 0)
        parallel::run_indexed(runs, [&](size_t run) {
            if (run < mod_runs)
                write_run(record.instance.mods, *mods, run);
            else
                write_run(record.issues, *issues, run - mod_runs);
        });
    count_sizes(mods);
    count_sizes(issues);
    if (mods || issues)
        writer.reserve((mods ? mods->size : 0) + (issues ? issues->size : 0) + room_around_runs);
    writer.begin_object();
    writer.key("instance");
    write_instance(writer, record.instance, mods);
    writer.member("scanned_at", record.scanned_at);
    records_member(writer, "issues", record.issues, issues);
    writer.member("summary", record.summary);
    writer.member("duration_ms", record.duration_ms);
    writer.end_object();
}

void write_json(json::Writer& writer, const InstanceSummary& record) {
    writer.begin_object();
    writer.member("name", record.name);
    writer.member("path", record.path);
    writer.member("launcher", record.launcher);
    writer.end_object();
}

void write_json(json::Writer& writer, const SaveInfo& record) {
    writer.begin_object();
    writer.member("folder_name", record.folder_name);
    writer.member("path", record.path);
    writer.member_if_present("level_name", record.level_name);
    writer.member_if_present("last_played", record.last_played);
    writer.end_object();
}

} // namespace kiv::model
