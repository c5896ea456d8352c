/*
 * Runs exports, previews and zips on real scratch folders and compares what is then on disk, by
 * bytes or by digest, with what the returned result claims. The typical test releases a small
 * pack, changes it, exports it against the saved release, and looks at the manifest, mods/, the
 * zip and the baseline together. The write-step hook creates the faults and races: it is called
 * before a file-system step, may change files at that moment, and returns 0 to go on or an errno
 * value to make the step fail. The settle margin decides whether digests the plan took may be used
 * again. The four expected changes exist only when release() has run before change_pack().
 */
#include "core/sync/export.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/archive/zip_reader.h"
#include "core/base/unique_number.h"
#include "core/platform/files.h"
#include "core/platform/pending_file.h"
#include "core/platform/test_folders.h"
#include "core/platform/work_folder.h"
#include "core/platform/write_steps.h"
#include "core/sync/release.h"
#include "core/sync/test_lookup_services.h"
#include "core/sync/test_pack.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;
using model::ChangeKind;
using model::Delivery;
using model::PackSide;
using test_lookups::CurseForgeKeyEnvironment;
using test_lookups::FakeLookups;
using test_pack::ScratchFolder;
using test_pack::zip_entry_names;

// Shared by two cases of the failure test: a missing release must be reported with this same text
// whether or not the data directory is usable.
const std::string no_baseline_message =
    "No release baseline saved yet. Mark your current pack as released before exporting updates.";

// An author's instance (a plain folder with mods/), a data directory and an output folder, all in
// one scratch folder. The pack is released with keep, update, old-name (mod renamed) and removed;
// change_pack() then updates one jar, renames one, removes one and adds one.
class AuthorPack {
public:
    // The rules file is needed even though it lists nothing: planning refuses a data directory
    // without rules/rules.json. The output folder is deliberately not made here, so that a test
    // can take its absence as proof that nothing was written.
    explicit AuthorPack(std::string_view name) : m_scratch(name) {
        test_pack::write_file(data_dir() / "rules" / "rules.json", "[]");
        fs::create_directories(pack() / "mods");
    }

    fs::path pack() const { return m_scratch / "pack"; }
    fs::path mods() const { return pack() / "mods"; }
    fs::path data_dir() const { return m_scratch / "data"; }
    // Since the folder is called "out", the zip of an export into it lands at scratch("out.zip"),
    // next to pack/ and data/.
    fs::path output() const { return m_scratch / "out"; }
    fs::path scratch(const fs::path& relative) const { return m_scratch / relative; }
    std::string text(const fs::path& path) const { return platform::path_to_text(path); }

    // The version stays "1.0" for every jar, so two builds of one mod differ by their salt alone
    // and an update shows in the digest, not in the version. A jar of the same name is
    // overwritten. The returned string is the SHA-256 that the manifest is expected to give for
    // the jar.
    std::string jar(std::string_view file_name, std::string_view id, std::string_view salt = "") {
        return test_pack::write_mod_jar(mods() / file_name, id, "1.0", salt);
    }

    // The digests of these first builds are not kept in m_sha, which holds only the jars that
    // change_pack() writes.
    void release() {
        jar("keep.jar", "keep");
        jar("update.jar", "update", "v1");
        jar("old-name.jar", "renamed");
        jar("removed.jar", "removed");
        save_baseline();
    }
    // A failed ASSERT leaves only this helper, not the test that called it: the test goes on
    // without a baseline and its own export then fails too.
    void save_baseline() {
        const auto saved = save_release_baseline(pack(), PackSide::Client, {data_dir(), false}, std::nullopt);
        ASSERT_TRUE(saved.has_value()) << saved.error().display();
    }
    // Yields one change of each kind against release(). new-name.jar keeps the mod id "renamed"
    // but gets a new name and new bytes, so it is matched to old-name.jar by its id and reported
    // as replaced, not as one jar added and another removed. keep.jar is left alone and must not
    // show up in the change list.
    void change_pack() {
        m_sha["update.jar"] = jar("update.jar", "update", "v2");
        fs::remove(mods() / "old-name.jar");
        m_sha["new-name.jar"] = jar("new-name.jar", "renamed", "renamed");
        fs::remove(mods() / "removed.jar");
        m_sha["added.jar"] = jar("added.jar", "added");
    }
    // Throws for a name that change_pack() did not write, such as "keep.jar", so a mistyped name
    // ends the test instead of comparing with an empty digest.
    const std::string& sha(const std::string& file_name) { return m_sha.at(file_name); }

    DeltaOptions delta_options() const { return {data_dir(), false, false}; }
    // The flags stay off and no API key is set, so each test names just the options it is about.
    // The data directory is the one delta_options() uses, which keeps a preview and an export
    // comparable.
    ExportOptions export_options() const {
        ExportOptions options;
        options.data_dir = data_dir();
        return options;
    }

private:
    ScratchFolder m_scratch;
    std::map<std::string, std::string> m_sha;
};

// An entry that is missing is reported here and then read as an empty string, so the caller's
// comparison runs on without touching a null pointer. A zip that cannot be opened is not handled:
// value() is called on the result directly.
std::string zip_entry_bytes(const fs::path& zip, std::string_view name) {
    auto archive = archive::ZipArchive::open_file(zip).value();
    const auto* entry = archive.find(name);
    EXPECT_NE(entry, nullptr) << name;
    return entry ? archive.read_entry(*entry).value() : std::string();
}

// The manifest is compared as one text, which pins the order of the keys, the indentation and
// which keys are left out, for instance no target_path for an added jar and neither source_path
// nor sha256 for a removed one. Changing the writer in any of these ways has to change this text
// as well.
TEST(UpdatePackExport, WritesTheManifestAndTheCarriedJarsAgainstTheReleaseBaseline) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-release");
    author.release();
    author.change_pack();

    const auto result = export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(),
                                           author.export_options());
    ASSERT_TRUE(result.has_value()) << result.error().display();

    const std::string pack = author.text(author.pack());
    // The time stamp is taken from the result because it differs from run to run; everything else
    // is spelled out. The changes follow the file names of the pack's jars (added, new-name,
    // update), and the removed jar comes after them although "removed.jar" sorts before
    // "update.jar".
    const std::string expected_manifest = R"({
  "version": 2,
  "generated_at": ")" + result->manifest.generated_at +
                                          R"(",
  "source_path": ")" + pack + R"(",
  "baseline_path": ")" + pack + R"(/.kiv/release-baseline.json",
  "changes": [
    {
      "kind": "added",
      "file_name": "added.jar",
      "mod_id": "added",
      "source_path": ")" + pack + R"(/mods/added.jar",
      "sha256": ")" + author.sha("added.jar") +
                                          R"(",
      "delivery": "bundled"
    },
    {
      "kind": "replaced",
      "file_name": "new-name.jar",
      "mod_id": "renamed",
      "source_path": ")" + pack + R"(/mods/new-name.jar",
      "target_path": ")" + pack + R"(/mods/old-name.jar",
      "previous_file_name": "old-name.jar",
      "sha256": ")" + author.sha("new-name.jar") +
                                          R"(",
      "delivery": "bundled"
    },
    {
      "kind": "updated",
      "file_name": "update.jar",
      "mod_id": "update",
      "source_path": ")" + pack + R"(/mods/update.jar",
      "target_path": ")" + pack + R"(/mods/update.jar",
      "sha256": ")" + author.sha("update.jar") +
                                          R"(",
      "delivery": "bundled"
    },
    {
      "kind": "removed",
      "file_name": "removed.jar",
      "mod_id": "removed",
      "target_path": ")" + pack + R"(/mods/removed.jar",
      "delivery": "bundled"
    }
  ]
})";
    EXPECT_EQ(test_pack::read_file(author.output() / "kiv-update.json"), expected_manifest);
    EXPECT_TRUE(result->manifest.generated_at.starts_with("unix:"));
    // Reading the expected text back must give the same manifest the export returned, so writer
    // and parser agree on every field used here.
    EXPECT_EQ(model::parse_update_pack_manifest(expected_manifest).value(), result->manifest);

    EXPECT_EQ(result->output_path, author.text(author.output()));
    // Counts the carried jars alone: three jars were copied, and the manifest is not included.
    EXPECT_EQ(result->files_written, 3u);
    EXPECT_TRUE(result->files_overwritten.empty());
    EXPECT_FALSE(result->dry_run);
    EXPECT_FALSE(result->zip_path.has_value());
    // The removed entry also says "bundled" in the manifest, yet the count is 3 and not 4: a
    // change with no jar to deliver is not counted.
    EXPECT_EQ(std::tie(result->bundled_files, result->modrinth_files, result->curseforge_files),
              std::make_tuple(3u, 0u, 0u));
    EXPECT_EQ(test_pack::entry_names(author.output()), (std::vector<std::string>{"kiv-update.json", "mods"}));
    EXPECT_EQ(test_pack::entry_names(author.output() / "mods"),
              (std::vector<std::string>{"added.jar", "new-name.jar", "update.jar"}));
    // The carried copies must equal the author's jars byte for byte, not just by name.
    for (const char* name : {"added.jar", "new-name.jar", "update.jar"})
        EXPECT_EQ(test_pack::read_file(author.output() / "mods" / name),
                  test_pack::read_file(author.mods() / name));
    // Without the option the release baseline stays where it was.
    EXPECT_EQ(get_release_baseline(author.pack()).value()->mods.size(), 4u);
}

// Plans the same changes twice, first by preview and then by export, and expects equal change
// lists and equal counts. The fake services know one jar each, so every way of delivery occurs
// once: added.jar from Modrinth, new-name.jar from CurseForge, and update.jar, which neither
// knows, carried in the pack.
TEST(UpdatePackExport, PreviewPlansWhatTheExportWritesAndWritesNothing) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-preview");
    author.release();
    author.change_pack();
    FakeLookups services;
    // Modrinth is keyed by the SHA-512 of the jar and answers with a link and a SHA-256;
    // CurseForge below is keyed by its fingerprint of the jar. The keys are computed from the
    // files on disk, so this has to come after change_pack().
    services.modrinth_files = {{sha512_of_file(author.mods() / "added.jar").value(),
                                {"https://m.example/added.jar", author.sha("added.jar")}}};
    services.curseforge_links = {
        {curseforge_fingerprint(author.mods() / "new-name.jar").value(), "https://cf.example/new-name.jar"}};
    // Kept as raw bytes, so that even a rewrite of the baseline with only a new time stamp would
    // be noticed after the preview.
    const std::string baseline_before = test_pack::read_file(release_baseline_path(author.pack()));

    const auto preview =
        preview_export_update(author.pack(), PackSide::Client, std::nullopt, author.delta_options(),
                              PreferDownloadLinks::Yes, "cf-key", services.services());
    ASSERT_TRUE(preview.has_value()) << preview.error().display();
    EXPECT_FALSE(fs::exists(author.output()));
    EXPECT_EQ(test_pack::read_file(release_baseline_path(author.pack())), baseline_before);
    EXPECT_EQ(preview->delta.source_path, author.text(author.pack()));
    EXPECT_EQ(preview->delta.source_kind, PackSide::Client);
    // With no baseline given, the target of the comparison is the saved baseline file itself and
    // not a folder.
    EXPECT_EQ(preview->delta.target_path, author.text(release_baseline_path(author.pack())));
    EXPECT_EQ(std::tie(preview->bundled_files, preview->modrinth_files, preview->curseforge_files),
              std::make_tuple(1u, 1u, 1u));

    ExportOptions options = author.export_options();
    options.prefer_download_links = true;
    options.curseforge_api_key = "cf-key";
    const auto result = export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(),
                                           options, services.services());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // Equality of the whole entries covers links and providers as well, so what the user saw in
    // the preview is what the manifest ends up with.
    EXPECT_EQ(result->manifest.changes, preview->delta.changes);
    EXPECT_EQ(std::tie(result->bundled_files, result->modrinth_files, result->curseforge_files),
              std::tie(preview->bundled_files, preview->modrinth_files, preview->curseforge_files));

    // Linked jars are in the manifest only; the carried one is in mods/ too.
    const auto& changes = result->manifest.changes;
    // Asserted before the entries are indexed. The positions are fixed by the order of the list: 0
    // is added.jar, 1 new-name.jar, 2 update.jar and 3 the removed jar.
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(std::tie(changes[0].delivery, changes[0].download_url, changes[0].download_provider),
              std::make_tuple(Delivery::Download, std::optional<std::string>("https://m.example/added.jar"),
                              std::optional<std::string>("modrinth")));
    EXPECT_EQ(std::tie(changes[1].delivery, changes[1].download_url, changes[1].download_provider),
              std::make_tuple(Delivery::Download,
                              std::optional<std::string>("https://cf.example/new-name.jar"),
                              std::optional<std::string>("curseforge")));
    EXPECT_EQ(changes[2].delivery, Delivery::Bundled);
    EXPECT_EQ(changes[3].kind, ChangeKind::Removed);
    // Of three jars to deliver, two are links, which leaves one to copy.
    EXPECT_EQ(result->files_written, 1u);
    EXPECT_EQ(test_pack::entry_names(author.output() / "mods"), (std::vector<std::string>{"update.jar"}));
    EXPECT_EQ(
        model::parse_update_pack_manifest(test_pack::read_file(author.output() / "kiv-update.json")).value(),
        result->manifest);
}

// Exports twice into one folder, with a jar dropped and another rebuilt in between. It separates
// three things that are easily mixed up: what lies in mods/, what the export reports as
// overwritten, and what the zip holds.
TEST(UpdatePackExport, ASecondExportListsWhatItOverwroteAndKeepsEarlierJars) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-twice");
    author.release();
    author.change_pack();
    ExportOptions options = author.export_options();
    options.create_zip = true;
    const auto first =
        export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(), options);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_TRUE(first->files_overwritten.empty());

    // added.jar is no longer part of the pack: the second export does not carry it; the copy the
    // first export left stays in mods/, but the zip holds only what this export carries.
    fs::remove(author.mods() / "added.jar");
    author.jar("update.jar", "update", "v3");
    const auto second =
        export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(), options);
    ASSERT_TRUE(second.has_value()) << second.error().display();
    // new-name.jar did not change between the two exports but is listed all the same: a file
    // counts as overwritten when something stood at its name, whatever its bytes were. The
    // manifest is in this list, while files_written counts jars alone, hence three names here and
    // a count of 2 below.
    EXPECT_EQ(second->files_overwritten,
              (std::vector<std::string>{"kiv-update.json", "new-name.jar", "update.jar"}));
    EXPECT_EQ(second->files_written, 2u);

    const fs::path zip = author.scratch("out.zip");
    EXPECT_EQ(second->zip_path, author.text(zip));
    EXPECT_EQ(zip_entry_names(zip),
              (std::vector<std::string>{"kiv-update.json", "mods/new-name.jar", "mods/update.jar"}));
    EXPECT_TRUE(fs::exists(author.output() / "mods" / "added.jar"));
    EXPECT_EQ(zip_entry_bytes(zip, "kiv-update.json"),
              test_pack::read_file(author.output() / "kiv-update.json"));
    // Compared with the author's jar as it is now, salted "v3", so a zip left over from the first
    // export would fail here.
    EXPECT_EQ(zip_entry_bytes(zip, "mods/update.jar"), test_pack::read_file(author.mods() / "update.jar"));
    auto archive = archive::ZipArchive::open_file(zip).value();
    // The entries must share one time stamp. The first entry serves as the reference, since the
    // value itself depends on when the test runs.
    for (const auto& entry : archive.entries()) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.method, archive::method::deflate);
        EXPECT_EQ(entry.dos_date, archive.entries().front().dos_date);
        EXPECT_EQ(entry.dos_time, archive.entries().front().dos_time);
    }
    // A listing of the whole scratch folder also catches temporaries of the zip, which would lie
    // beside the folder and not in it.
    EXPECT_EQ(test_pack::entry_names(author.scratch(".")),
              (std::vector<std::string>{"data", "out", "out.zip", "pack"}));
}

// The zip lands beside the pack folder, where the user keeps other files: only what an earlier
// export left there is replaced, and anything else of that name stops the export before it writes.
TEST(UpdatePackExport, TheZipReplacesOnlyAnEarlierUpdatePack) {
    // Each case puts something at the zip's place and then exports with create_zip on. Where the
    // export must refuse, the test also proves that the refusal came first: the output folder was
    // not made and what stood there is unchanged.
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-zip-in-the-way");
    author.release();
    author.change_pack();
    ExportOptions options = author.export_options();
    options.create_zip = true;
    const fs::path zip = author.scratch("out.zip");
    const std::string refused = "Not replacing " + author.text(zip) +
                                ": it is not an update pack. Move it, or save the update to another folder.";

    // A zip claiming a central directory of 4 GiB, and a sparse file of 8 GiB: neither is read whole.
    std::string huge_directory = std::string(100, 'x') + std::string("PK\x05\x06", 4) + std::string(6, '\0');
    // The length is passed along because the literal holds zero bytes; without it the string would
    // end at the first one. The file comes to 100 + 4 + 6 + 12 = 122 bytes, so the size it claims
    // for its directory is far beyond what is there.
    huge_directory += std::string("\x01\x00\xff\xff\xff\xff\x00\x00\x00\x00\x00\x00", 12);
    struct Case {
        std::string_view name;
        // Run once per round, after the clean-up, and not while the table is built: the cases
        // share one path, and each would otherwise find the leftovers of the one before.
        std::function<void()> put; // what stands at the zip's place before the export
        bool replaced;
    };
    const Case cases[] = {
        {"nothing there", [] {}, true},
        {"an earlier update pack",
         [&] {
             // The content "{}" is enough to be replaced: what counts here is an entry of that
             // name at the zip's root, not whether it is a complete manifest.
             test_pack::write_zip(zip, {{"kiv-update.json", "{}"}, {"mods/old.jar", "old"}});
         },
         true},
        {"a zip of the user's",
         [&] {
             test_pack::write_zip(zip, {{"photos/cat.jpg", "meow"}});
         },
         false},
        {"a zip holding a manifest only below its root",
         [&] {
             test_pack::write_zip(zip, {{"wrapper/kiv-update.json", "{}"}});
         },
         false},
        {"a zip with a folder named like the manifest",
         [&] {
             // The trailing slash makes this a folder entry, so it must not pass for the manifest
             // by a loose comparison of names.
             test_pack::write_zip(zip, {{"kiv-update.json/", ""}});
         },
         false},
        {"a file of the user's that is no zip", [&] { test_pack::write_file(zip, "my notes"); }, false},
        {"an empty file", [&] { test_pack::write_file(zip, ""); }, false},
        {"a broken zip claiming a huge directory", [&] { test_pack::write_file(zip, huge_directory); },
         false},
        {"a sparse file of 8 GiB",
         [&] {
             test_pack::write_file(zip, "");
             // Grows the empty file to 8 × 2^30 bytes without writing them, which on a file system
             // with sparse files takes hardly any room.
             fs::resize_file(zip, 8ull << 30);
         },
         false},
        {"a folder", [&] { fs::create_directories(zip / "inside"); }, false},
        {"a link to an earlier update pack",
         [&] {
             // The link is refused even though the zip it leads to would be replaceable by itself:
             // what stands at the name decides, not what it points to.
             test_pack::write_zip(author.scratch("elsewhere.zip"), {{"kiv-update.json", "{}"}});
             fs::create_symlink(author.scratch("elsewhere.zip"), zip);
         },
         false},
        {"a dangling link", [&] { fs::create_symlink(author.scratch("nowhere"), zip); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round may have exported successfully, and the refused cases later require
        // that this folder does not exist. remove_all() is also needed for the zip's path, because
        // one case puts a folder with something inside there; on a link it removes the link alone.
        fs::remove_all(author.output());
        fs::remove_all(zip);
        fs::remove_all(author.scratch("elsewhere.zip"));
        c.put();
        // Listed after put(), so that the thing placed there, and elsewhere.zip in the link case,
        // count as the state to be preserved.
        const auto before = test_pack::entry_names(author.scratch("."));
        // symlink_status() looks at the link itself, so a link is never taken for a small file.
        // The size is asked only once the path is known to be a regular file, since file_size()
        // throws for a missing path. The limit of 1 MiB keeps the test from loading the 8 GiB file
        // into memory.
        const bool small_file =
            fs::is_regular_file(fs::symlink_status(zip)) && fs::file_size(zip) < (1u << 20);
        const std::string zip_before = small_file ? test_pack::read_file(zip) : std::string();
        const bool was_link = fs::is_symlink(zip);
        const auto result =
            export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(), options);
        if (c.replaced) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(result->zip_path, author.text(zip));
            EXPECT_EQ(zip_entry_names(zip),
                      (std::vector<std::string>{"kiv-update.json", "mods/added.jar", "mods/new-name.jar",
                                                "mods/update.jar"}));
            continue;
        }
        ASSERT_TRUE(result.is_error());
        // One message serves all the refused cases: the user is told what to do and not why the
        // file failed the check.
        EXPECT_EQ(result.error().display(), refused);
        // Nothing was written: no pack folder, and what stood there is as it was.
        EXPECT_EQ(test_pack::entry_names(author.scratch(".")), before);
        EXPECT_FALSE(fs::exists(author.output()));
        if (small_file) {
            EXPECT_EQ(test_pack::read_file(zip), zip_before);
        }
        EXPECT_EQ(fs::is_symlink(zip), was_link);
    }

    // A second export to the same place replaces the first one's zip, and with no zip asked for,
    // a file of the user's there is no concern of the export.
    fs::remove_all(zip);
    // This export finds no zip, so the next one must recognise a zip that the exporter itself
    // wrote, not one built by the test's own helper.
    ASSERT_TRUE(export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(), options));
    author.jar("update.jar", "update", "v3");
    const auto second =
        export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(), options);
    ASSERT_TRUE(second.has_value()) << second.error().display();
    // The jar was rebuilt as "v3" after the first export, so equal bytes mean that the second zip
    // really took the first one's place.
    EXPECT_EQ(zip_entry_bytes(zip, "mods/update.jar"), test_pack::read_file(author.mods() / "update.jar"));
    test_pack::write_file(zip, "my notes");
    options.create_zip = false;
    ASSERT_TRUE(export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(), options));
    // With create_zip off the name beside the folder is neither checked nor touched, although the
    // same notes would have stopped an export with a zip.
    EXPECT_EQ(test_pack::read_file(zip), "my notes");
}

// A dry run gives the same report as a real one, including what it would overwrite, and leaves the
// disk alone. The zip and the baseline are asked for on purpose, to show that dry_run wins over
// both.
TEST(UpdatePackExport, DryRunReportsWithoutWriting) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-dry");
    author.release();
    author.change_pack();
    // An earlier pack in the output folder: its manifest and one jar of this export.
    test_pack::write_file(author.output() / "kiv-update.json", "{}");
    test_pack::write_file(author.output() / "mods" / "update.jar", "old");
    const std::string baseline_before = test_pack::read_file(release_baseline_path(author.pack()));

    struct Case {
        std::string_view name;
        fs::path output;
        std::vector<std::string> overwritten;
    };
    // The first case has two files in the way. In the second not even the parent "fresh" exists,
    // and the test checks the parent afterwards, so making folders in advance would fail too.
    const Case cases[] = {
        {"into an earlier pack", author.output(), {"kiv-update.json", "update.jar"}},
        {"into a new folder", author.scratch("fresh/out"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportOptions options = author.export_options();
        options.dry_run = true;
        options.create_zip = true;
        options.advance_release_baseline = true;
        const auto result =
            export_update_pack(author.pack(), PackSide::Client, std::nullopt, c.output, options);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_TRUE(result->dry_run);
        EXPECT_EQ(result->files_overwritten, c.overwritten);
        // The number of jars a real export would copy; nothing has been copied.
        EXPECT_EQ(result->files_written, 3u);
        EXPECT_EQ(result->manifest.changes.size(), 4u);
        // Stays empty although create_zip was set, so a caller can take a path here to mean that a
        // zip exists.
        EXPECT_FALSE(result->zip_path.has_value());
    }
    EXPECT_FALSE(fs::exists(author.scratch("fresh")));
    EXPECT_FALSE(fs::exists(author.scratch("out.zip")));
    EXPECT_EQ(test_pack::read_file(author.output() / "kiv-update.json"), "{}");
    // The listing shows that neither a jar nor a temporary was added to the earlier pack. Its
    // manifest is still the "{}" written above.
    EXPECT_EQ(test_pack::entry_names(author.output() / "mods"), (std::vector<std::string>{"update.jar"}));
    EXPECT_EQ(test_pack::read_file(release_baseline_path(author.pack())), baseline_before);
}

// After an export that moves the baseline on, the pack must compare as unchanged. The unchanged
// pack is then exported once more to show what an update without changes looks like.
TEST(UpdatePackExport, AdvancingTheBaselineRecordsTheExportedState) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-advance");
    author.release();
    author.change_pack();
    ExportOptions options = author.export_options();
    options.advance_release_baseline = true;
    options.create_zip = true;
    const auto result =
        export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(), options);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->manifest.changes.size(), 4u);

    const auto baseline = get_release_baseline(author.pack()).value();
    ASSERT_TRUE(baseline.has_value());
    EXPECT_EQ(baseline->source_path, author.text(author.pack()));
    EXPECT_FALSE(baseline->label.has_value());
    std::vector<std::string> names;
    for (const auto& mod : baseline->mods)
        names.push_back(mod.file_name);
    EXPECT_EQ(names, (std::vector<std::string>{"added.jar", "keep.jar", "new-name.jar", "update.jar"}));
    // The list is in order of file name, so index 3 is update.jar. Its digest must be that of the
    // "v2" build and not of the one released at first.
    EXPECT_EQ(baseline->mods[3].sha256, author.sha("update.jar"));

    // Compares the pack with the baseline just written; any difference in how the two steps list
    // or digest jars would surface here as a change.
    const auto next = preview_export_update(author.pack(), PackSide::Client, std::nullopt,
                                            author.delta_options(), PreferDownloadLinks::No, std::nullopt);
    ASSERT_TRUE(next.has_value()) << next.error().display();
    EXPECT_TRUE(next->delta.changes.empty());
    EXPECT_EQ(std::tie(next->bundled_files, next->modrinth_files, next->curseforge_files),
              std::make_tuple(0u, 0u, 0u));

    // An empty change list still makes a pack: a manifest, an empty mods/ and a one-entry zip.
    const fs::path empty_output = author.scratch("empty");
    // The options still ask for a zip and for the baseline to be advanced, so those steps run for
    // an empty change list as well. The zip is named after this folder and becomes empty.zip.
    const auto empty =
        export_update_pack(author.pack(), PackSide::Client, std::nullopt, empty_output, options);
    ASSERT_TRUE(empty.has_value()) << empty.error().display();
    EXPECT_TRUE(empty->manifest.changes.empty());
    EXPECT_TRUE(test_pack::read_file(empty_output / "kiv-update.json").ends_with("\"changes\": []\n}"));
    EXPECT_TRUE(fs::is_directory(empty_output / "mods"));
    EXPECT_EQ(zip_entry_names(author.scratch("empty.zip")), (std::vector<std::string>{"kiv-update.json"}));
}

// The first step that writes comes after the plan and the delivery decision (which, with download
// links, may wait minutes for the services): what a launcher updating mods meanwhile does to the
// source is done there.
platform::WriteStepHook once_before_writing(std::function<void()> change) {
    // The flag lives on the heap and is shared, so copies of the hook agree on whether the change
    // has been made. A flag held by value would be copied along with the hook, and every copy
    // could then make the change once.
    auto done = std::make_shared<bool>(false);
    return [change = std::move(change), done](platform::WriteStep) {
        if (!*done) {
            *done = true;
            change();
        }
        // Zero lets the step go ahead, so the hook disturbs the source but never fails the export
        // itself.
        return 0;
    };
}

// Rewrites a jar with the given bytes, its times set apart as a clock that ticks finer than the
// test's writes would set them.
void rewrite(const fs::path& jar, std::string_view bytes) {
    // The old time is read before the write and moved on by one second, so the new time differs
    // from it whatever time the write itself left. Without this, a rewrite of equal length within
    // one tick of the clock could look like the same file.
    const auto written_at = fs::last_write_time(jar);
    test_pack::write_file(jar, bytes);
    fs::last_write_time(jar, written_at + std::chrono::seconds(1));
}

// A carried jar is carried as the manifest gives its digest, or the export fails before any
// manifest lists it: a pack whose jar its own manifest refutes is refused by every friend's import.
TEST(UpdatePackExport, ACarriedJarIsTheJarTheManifestDescribes) {
    // Two questions are crossed: are the new bytes different, and may the plan's digests be
    // trusted. Content must decide in all four rounds: a jar rewritten with its own bytes has a
    // new time but is exported, and one with other bytes stops the export however the difference
    // is found.
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    struct Case {
        std::string_view name;
        bool other_bytes;                // the jar is rewritten with other bytes, or its own again
        std::chrono::nanoseconds margin; // an hour: no jar had settled, every copy is digested
    };
    const Case cases[] = {
        {"rewritten with other bytes", true, std::chrono::nanoseconds(0)},
        {"rewritten with other bytes, nothing settled", true, std::chrono::hours(1)},
        {"rewritten with its own bytes", false, std::chrono::nanoseconds(0)},
        {"rewritten with its own bytes, nothing settled", false, std::chrono::hours(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuthorPack author("export-carried-changed");
        author.release();
        author.change_pack();
        const fs::path jar = author.mods() / "update.jar";
        const std::string planned = test_pack::read_file(jar);
        // The "v3" salt gives the same mod and version with other bytes. Otherwise the very same
        // bytes are written back and only the file's time changes.
        const std::string bytes = c.other_bytes ? test_pack::mod_jar_bytes("update", "1.0", "v3") : planned;
        ExportOptions options = author.export_options();
        options.advance_release_baseline = true;
        options.create_zip = true;
        const auto before = get_release_baseline(author.pack()).value();
        // The plan has digested the "v2" jar by the time the hook first runs, so the rewrite falls
        // between the digest and the copy, the one window in which manifest and carried jar could
        // drift apart.
        const auto result =
            export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(), options, {},
                               once_before_writing([&] { rewrite(jar, bytes); }), c.margin);
        if (!c.other_bytes) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(test_pack::read_file(author.output() / "mods/update.jar"), planned);
            continue;
        }
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().display(), "IO error: Could not copy " + author.text(jar) +
                                                ": it changed while the update was written. Export again "
                                                "to carry it as it is now.");
        // The failed copy must leave nothing behind that could be passed on: no manifest, no jar
        // of that name, no zip, and the release baseline as it was, so the next export carries the
        // changes again.
        EXPECT_FALSE(fs::exists(author.output() / "kiv-update.json"));
        EXPECT_FALSE(fs::exists(author.output() / "mods/update.jar"));
        EXPECT_FALSE(fs::exists(author.scratch("out.zip")));
        EXPECT_EQ(get_release_baseline(author.pack()).value(), before) << "the baseline stays";
    }
}

// The advanced baseline records the jars the pack was planned from: a jar added or rewritten while
// the export ran is not what the friends get, so the next export carries it.
TEST(UpdatePackExport, TheAdvancedBaselineRecordsWhatThePackWasPlannedFrom) {
    // Changes the source while the export runs, but touches only jars that are not carried:
    // late.jar is not in the plan, and keep.jar equals the release. The export therefore succeeds,
    // unlike the test before this one, and the question is what the new baseline says about these
    // two.
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-advance-planned");
    author.release();
    author.change_pack();
    // Read before the export, because the hook overwrites the jar and the expected digest is that
    // of the old bytes.
    const std::string kept = test_pack::read_file(author.mods() / "keep.jar");
    ExportOptions options = author.export_options();
    options.advance_release_baseline = true;
    // Filled in by the hook while the export runs, and used further down as the digests the
    // following preview has to report.
    std::string late, rewritten;
    const auto result = export_update_pack(
        author.pack(), PackSide::Client, std::nullopt, author.output(), options, {}, once_before_writing([&] {
            late = author.jar("late.jar", "late");
            rewrite(author.mods() / "keep.jar", test_pack::mod_jar_bytes("keep", "1.0", "v2"));
            rewritten = sha256_hex(test_pack::read_file(author.mods() / "keep.jar"));
        }),
        std::chrono::nanoseconds(0));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->manifest.changes.size(), 4u);

    const auto baseline = get_release_baseline(author.pack()).value();
    ASSERT_TRUE(baseline.has_value());
    std::vector<std::pair<std::string, std::string>> recorded;
    for (const auto& mod : baseline->mods)
        recorded.emplace_back(mod.file_name, mod.sha256);
    // late.jar is missing from the record and keep.jar has its old digest, although both files
    // were already different on disk when the baseline was written.
    EXPECT_EQ(recorded,
              (std::vector<std::pair<std::string, std::string>>{{"added.jar", author.sha("added.jar")},
                                                                {"keep.jar", sha256_hex(kept)},
                                                                {"new-name.jar", author.sha("new-name.jar")},
                                                                {"update.jar", author.sha("update.jar")}}));

    const auto next = preview_export_update(author.pack(), PackSide::Client, std::nullopt,
                                            author.delta_options(), PreferDownloadLinks::No, std::nullopt);
    ASSERT_TRUE(next.has_value()) << next.error().display();
    std::vector<std::tuple<ChangeKind, std::string, std::optional<std::string>>> changes;
    for (const auto& change : next->delta.changes)
        changes.emplace_back(change.kind, change.file_name, change.sha256);
    // Had the baseline recorded the state on disk, this list would be empty and the friends would
    // never be sent the two jars. The order is again by file name, so the updated keep.jar comes
    // before the added late.jar.
    EXPECT_EQ(changes,
              (std::vector<std::tuple<ChangeKind, std::string, std::optional<std::string>>>{
                  {ChangeKind::Updated, "keep.jar", rewritten}, {ChangeKind::Added, "late.jar", late}}));
}

// Bytes that look like a jar's compressed entries, different for every seed.
std::string jar_payload(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    // Adding 1 gives seed 0 a start value other than zero. Unsigned arithmetic wraps at 2^32,
    // which the language defines, so a seed gives the same bytes on every machine.
    uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat quickly: its lowest
        // byte would start over after 256 steps. For seed 0 the state starts at 1, becomes
        // 1015568748 in the first step, and 1015568748 >> 24 gives 60 as the first byte.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// A released pack of twelve jars of about 1 MiB, four of which are rebuilt since: the jars
// written by test_jar hold their payload stored, so a jar is as large as what it carries.
struct LargePack {
    // Seeds 0 to 11 make the release, seeds 100 to 103 the four rebuilds, so no rebuilt jar
    // repeats an old payload. The sizes are summed after the rebuild, when the files are the ones
    // the export will read. The payloads alone come to 12,853,248 bytes, of which 4,218,880 are
    // carried.
    explicit LargePack(AuthorPack& author) {
        for (uint32_t index = 0; index < 12; ++index)
            write(author, index, index);
        author.save_baseline();
        for (uint32_t index = 0; index < 4; ++index) {
            write(author, index, 100 + index);
            carried_bytes += fs::file_size(author.mods() / name(index));
        }
        for (uint32_t index = 0; index < 12; ++index)
            source_bytes += fs::file_size(author.mods() / name(index));
    }
    static std::string name(uint32_t index) { return "jar-" + std::to_string(index) + ".jar"; }
    // The mod id depends on the index and not on the seed, so a rebuilt jar counts as an update of
    // the same mod. The final 0 in the payload's entry stores it uncompressed, which keeps the
    // size of the jar a good measure of the bytes to read. Each jar is 4096 bytes longer than the
    // one before it.
    static void write(AuthorPack& author, uint32_t index, uint32_t seed) {
        modfile::test_jar::write_jar(
            author.mods() / name(index),
            {{"fabric.mod.json", modfile::test_jar::fabric_json("mod" + std::to_string(index))},
             {"payload.bin", jar_payload((1 << 20) + index * 4096, seed), 0}});
    }
    uint64_t source_bytes = 0;
    uint64_t carried_bytes = 0;
};

// The export the window sends ("advance the baseline" is its default) reads each jar of the pack
// once, for the plan and the advanced baseline together, and the carried ones once more to copy
// them; it syncs each file it writes once and each folder once after its renames.
TEST(UpdatePackExport, EachJarIsReadOnceAndEachFileAndFolderSyncedOnce) {
    // Measures the real cost of an export through the process's own read counter and a hook that
    // counts syncs. An added second pass over the jars, or a doubled sync, fails here even when
    // the written files are still right.
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-reads");
    const LargePack jars(author);
    ExportOptions options = author.export_options();
    options.advance_release_baseline = true;
    size_t syncs = 0;
    const auto count_syncs = [&](platform::WriteStep step) {
        syncs += step == platform::WriteStep::Sync ? 1 : 0;
        return 0;
    };
    // Made before the counter is first read, so that setting up stays outside the measurement.
    fs::create_directories(author.output());
    // The counters are read right before and right after the export, so the difference holds no
    // reads of the set-up. Where the system offers no counter, the test is skipped rather than
    // passed.
    const auto before = test_pack::process_io();
    if (!before)
        GTEST_SKIP() << "the system does not count this process's reads";
    // A margin of zero is needed because the jars were written a moment ago. Under a longer margin
    // they would not count as settled, their digests would not be kept, and the later steps would
    // have to read them again.
    const auto result = export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(),
                                           options, {}, count_syncs, std::chrono::nanoseconds(0));
    const auto after = test_pack::process_io();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->files_written, 4u);
    // The scans read a jar's metadata at its end besides: far below a tenth of these jars.
    const uint64_t needed = jars.source_bytes + jars.carried_bytes;
    // The payloads need about 17.1 million bytes, so the allowance is about 1.7 million. Reading
    // the four carried jars once more would add 4.2 million and reading all twelve 12.9 million,
    // and either breaks the limit.
    EXPECT_LE(after->read - before->read, needed + needed / 10)
        << "read for " << jars.source_bytes << " bytes of jars, " << jars.carried_bytes << " of them carried";
    // Four jars, the manifest and the baseline; mods/, the output folder and .kiv/.
    EXPECT_EQ(syncs, 4u + 2u + 3u);

    // The baseline records the jars as exported: the next plan finds nothing to send.
    const auto next = preview_export_update(author.pack(), PackSide::Client, std::nullopt,
                                            author.delta_options(), PreferDownloadLinks::No, std::nullopt);
    ASSERT_TRUE(next.has_value()) << next.error().display();
    EXPECT_TRUE(next->delta.changes.empty());
}

// The link preview reads each jar once for its SHA-256 and both lookup values.
TEST(UpdatePackExport, TheLinkPreviewReadsEachJarOnce) {
    // The same measurement for a preview with download links, where each of the four changed jars
    // needs a SHA-256 for the plan and two more values for the services. Computing those in a pass
    // of their own would read another 4.2 million bytes, more than the tenth allowed on top of
    // 12.9 million.
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-link-reads");
    const LargePack jars(author);
    FakeLookups services;
    const auto before = test_pack::process_io();
    if (!before)
        GTEST_SKIP() << "the system does not count this process's reads";
    // The fake services have no answers, so the lookup values are computed and asked for in full
    // and every jar then falls back to being carried.
    const auto preview = preview_export_update(author.pack(), PackSide::Client, std::nullopt,
                                               author.delta_options(), PreferDownloadLinks::Yes, "key",
                                               services.services(), std::chrono::nanoseconds(0));
    const auto after = test_pack::process_io();
    ASSERT_TRUE(preview.has_value()) << preview.error().display();
    EXPECT_EQ(preview->delta.changes.size(), 4u);
    EXPECT_EQ(preview->bundled_files, 4u);
    // The four changed jars are asked about in one request, not one by one.
    EXPECT_EQ(services.modrinth_requests().size(), 1u);
    EXPECT_LE(after->read - before->read, jars.source_bytes + jars.source_bytes / 10)
        << "read for " << jars.source_bytes << " bytes of jars";
}

// A jar that changed after the plan read it is read again where a later step needs its digests
// (the delivery decision's lookup values): its kept digests no longer serve.
TEST(UpdatePackExport, AJarChangedAfterThePlanIsDigestedAgain) {
    // Works on the digest store directly, without an export: digest it, change the file, and see
    // whether the old digest is still offered. An export relies on this to tell a jar it has read
    // from one that has changed since.
    ScratchFolder folder("export-known-digests");
    const fs::path jar = folder / "a.jar";
    test_pack::write_file(jar, "first bytes");
    KnownDigests known(KnownDigests::Values::Sha256, std::chrono::nanoseconds(0));
    // The empty last field is the digest, which digest_inventories() fills in. The store passed
    // beside the inventory keeps a copy under the file's path for later steps.
    Inventory inventory{{"a.jar", jar, "a", {}}};
    ASSERT_TRUE(digest_inventories({InventoryToDigest{&inventory, &known}}).has_value());
    EXPECT_EQ(inventory[0].sha256, sha256_hex("first bytes"));
    // Asserted before it is dereferenced: with a margin of zero the file counts as settled at once
    // and its digest has to be there.
    ASSERT_TRUE(known.find(jar).has_value());
    EXPECT_EQ(known.find(jar)->sha256, sha256_hex("first bytes"));

    // Rewritten in place with as many bytes: only its times tell (set apart here, as a clock that
    // ticks finer than this test's two writes would set them).
    const auto written_at = fs::last_write_time(jar);
    // "first bytes" and "other bytes" are both 11 characters long, so the file's size cannot give
    // the change away.
    const std::string second = test_pack::write_file(jar, "other bytes");
    fs::last_write_time(jar, written_at + std::chrono::seconds(1));
    EXPECT_FALSE(known.find(jar).has_value());
    // A new inventory with the same store: the stale entry must not be copied into it, so the file
    // is read again.
    Inventory again{{"a.jar", jar, "a", {}}};
    ASSERT_TRUE(digest_inventories({InventoryToDigest{&again, &known}}).has_value());
    EXPECT_EQ(again[0].sha256, second);

    // A jar that had not settled when it was read (it changed within the margin) is not kept: a
    // change in the same tick of a coarse clock would not show in its times.
    KnownDigests settling(KnownDigests::Values::Sha256, std::chrono::hours(1));
    Inventory fresh{{"a.jar", jar, "a", {}}};
    ASSERT_TRUE(digest_inventories({InventoryToDigest{&fresh, &settling}}).has_value());
    // The digest handed out is right in any case; the margin only decides whether it may be kept.
    // Since it is not kept, a later step has to read the file again instead of trusting a time
    // stamp that may hide a change.
    EXPECT_EQ(fresh[0].sha256, second);
    EXPECT_FALSE(settling.find(jar).has_value());
}

TEST(UpdatePackExport, AgainstABaselineZipTheExtractionIsGoneAfterwards) {
    // A baseline zip has to be unpacked for the comparison. The test checks both sides of that:
    // the changes are found through the wrapper folder, and the unpacked copy is gone after the
    // preview and again after the export.
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-zip-baseline");
    // Points temporary files into the scratch folder, so the extraction folder can be listed
    // afterwards without meeting files of other runs.
    test_pack::TempDirOverride temporary(author.scratch("tmp"));
    // No release is saved in this test; naming a baseline is enough.
    author.jar("keep.jar", "keep");
    const std::string update_sha = author.jar("update.jar", "update", "v2");
    // The friend's instance, zipped inside a wrapper folder.
    test_pack::write_zip(author.scratch("Friend.zip"),
                         {{"Friend/mods/keep.jar", test_pack::read_file(author.mods() / "keep.jar")},
                          {"Friend/mods/update.jar", test_pack::mod_jar_bytes("update", "1.0", "v1")},
                          {"Friend/mods/gone.jar", test_pack::mod_jar_bytes("gone")}});
    const fs::path baseline = author.scratch("Friend.zip");

    const auto preview = preview_export_update(author.pack(), PackSide::Client, baseline,
                                               author.delta_options(), PreferDownloadLinks::No, std::nullopt);
    ASSERT_TRUE(preview.has_value()) << preview.error().display();
    ASSERT_EQ(preview->delta.changes.size(), 2u);
    EXPECT_EQ(preview->delta.changes[0].kind, ChangeKind::Updated);
    EXPECT_EQ(preview->delta.changes[0].sha256, update_sha);
    // The removed jar comes last although "gone.jar" sorts before "update.jar": the pack's own
    // jars are listed first.
    EXPECT_EQ(preview->delta.changes[1].kind, ChangeKind::Removed);
    // The target path names a place inside the extraction, so once the call has returned it serves
    // for display and must not be opened.
    EXPECT_FALSE(fs::exists(preview->delta.target_path));
    EXPECT_TRUE(
        test_pack::entry_names(author.scratch("tmp") / platform::private_temp_base_name() / "kiv-modpack-zip")
            .empty());

    const auto result = export_update_pack(author.pack(), PackSide::Client, baseline, author.output(),
                                           author.export_options());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // The manifest names the zip the caller passed and not the temporary folder it was unpacked
    // into, which would mean nothing to a reader.
    EXPECT_EQ(result->manifest.baseline_path, author.text(baseline));
    // Each resolution extracts into a folder of its own, which the baseline's target paths name.
    auto without_target_paths = [](std::vector<model::ModDeltaEntry> changes) {
        for (auto& change : changes)
            change.target_path.reset();
        return changes;
    };
    EXPECT_EQ(without_target_paths(result->manifest.changes), without_target_paths(preview->delta.changes));
    EXPECT_TRUE(
        test_pack::entry_names(author.scratch("tmp") / platform::private_temp_base_name() / "kiv-modpack-zip")
            .empty());
}

TEST(UpdatePackExport, ABaselineFolderOfLooseJarsIsOnlyRead) {
    // A generated server keeps its launcher jar at its top level; a preview against such a folder
    // must not move it (or any other jar) into a mods/ folder of its own.
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-loose-baseline");
    // The temporary folder is redirected here too, to show at the end that no extraction was left
    // behind for a baseline that is a plain folder.
    test_pack::TempDirOverride temporary(author.scratch("tmp"));
    author.jar("keep.jar", "keep");
    author.jar("new.jar", "new");
    const fs::path baseline = author.scratch("friend");
    // The jars lie at the top level with no mods/ folder beside them. keep.jar is copied byte for
    // byte from the pack so that it is not a change; old.jar exists only here and must come out as
    // removed.
    test_pack::write_file(baseline / "keep.jar", test_pack::read_file(author.mods() / "keep.jar"));
    test_pack::write_file(baseline / "old.jar", test_pack::mod_jar_bytes("old"));
    test_pack::write_file(baseline / "server.properties", "motd=x");
    // Taken before the preview and compared after it: a mods/ folder that appeared, or a jar that
    // moved, would change this listing.
    const auto before = test_pack::entry_names(baseline);

    const auto preview = preview_export_update(author.pack(), PackSide::Client, baseline,
                                               author.delta_options(), PreferDownloadLinks::No, std::nullopt);
    ASSERT_TRUE(preview.has_value()) << preview.error().display();
    ASSERT_EQ(preview->delta.changes.size(), 2u);
    EXPECT_EQ(std::tie(preview->delta.changes[0].kind, preview->delta.changes[0].file_name),
              std::make_tuple(ChangeKind::Added, std::string("new.jar")));
    EXPECT_EQ(std::tie(preview->delta.changes[1].kind, preview->delta.changes[1].file_name),
              std::make_tuple(ChangeKind::Removed, std::string("old.jar")));
    EXPECT_EQ(test_pack::entry_names(baseline), before);
    EXPECT_TRUE(
        test_pack::entry_names(author.scratch("tmp") / platform::private_temp_base_name() / "kiv-modpack-zip")
            .empty());
}

TEST(UpdatePackExport, AJarThatVanishedAfterPlanningStaysInTheManifestOnly) {
    // Deletes a carried jar after the plan has digested it and before it is copied. Unlike a jar
    // that changed, a missing one does not stop the export.
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-vanished");
    author.release();
    author.change_pack();
    FakeLookups services;
    // The lookup runs after the comparison: the jar disappears while the service is asked.
    services.on_modrinth_request = [&] { fs::remove(author.mods() / "added.jar"); };
    ExportOptions options = author.export_options();
    options.prefer_download_links = true;
    const auto result = export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(),
                                           options, services.services());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    ASSERT_EQ(services.modrinth_requests().size(), 1u);
    EXPECT_EQ(result->manifest.changes[0].file_name, "added.jar");
    // The fake service offers no link, so the decision is to carry the jar even though its file is
    // gone by then. The entry and its digest come from the plan.
    EXPECT_EQ(result->manifest.changes[0].delivery, Delivery::Bundled);
    EXPECT_EQ(result->bundled_files, 3u);
    // One less than bundled_files: that count comes from the change list, this one from the jars
    // actually copied. A caller who needs to know whether all of them went along has to compare
    // the two.
    EXPECT_EQ(result->files_written, 2u);
    EXPECT_EQ(test_pack::entry_names(author.output() / "mods"),
              (std::vector<std::string>{"new-name.jar", "update.jar"}));
}

// The pack lies in a folder a group shares (2775) and another member replaces a changed jar by a
// link to the user's private jar: the export refuses it by name instead of carrying it. The
// same link made by the user is carried as ever.
TEST(UpdatePackExport, AJarBehindAnotherAccountsLinkIsNotCarried) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a link to another account";
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    // Both rounds build the same link and differ only in who owns it, so the owner alone accounts
    // for the different outcome.
    for (const bool others : {true, false}) {
        SCOPED_TRACE(others ? "another account's link" : "the user's own link");
        AuthorPack author(others ? "export-others-link" : "export-own-link");
        author.release();
        author.change_pack();
        const std::string private_jar = test_pack::mod_jar_bytes("added", "1.0");
        test_pack::write_file(author.scratch("home/private/added.jar"), private_jar);
        // Only the owner may enter this folder: carrying the jar would hand out a file that the
        // other account could not have read.
        fs::permissions(author.scratch("home/private"), fs::perms::owner_all);
        // chmod() sets the mode exactly, where the mode of a newly made folder would be cut down
        // by the umask. Write permission for the group is what makes the owner of the link matter.
        ASSERT_EQ(::chmod(author.mods().c_str(), 02775), 0);
        fs::remove(author.mods() / "added.jar");
        fs::create_symlink(author.scratch("home/private/added.jar"), author.mods() / "added.jar");
        if (others) {
            // lchown() changes the owner of the link itself; chown() would follow it and give away
            // the private jar instead.
            ASSERT_EQ(::lchown((author.mods() / "added.jar").c_str(), 12345, 12345), 0);
        }
        const auto result = export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(),
                                               author.export_options());
        if (!others) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(test_pack::read_file(author.output() / "mods/added.jar"), private_jar);
            continue;
        }
        ASSERT_TRUE(result.is_error());
        // The message names the link inside mods/ and not the file it leads to.
        EXPECT_EQ(result.error().display(),
                  "IO error: Could not open " + author.text(author.mods() / "added.jar") +
                      ": it is a link that another account made in a folder other accounts can write into, "
                      "and such links are not followed");
        EXPECT_FALSE(fs::exists(author.output() / "mods/added.jar"));
    }
}

TEST(UpdatePackExport, JarsThatCannotBeReadAreNeitherRemovedNorLost) {
    // broken.jar is there both when the release is saved and when the export runs;
    // zz-broken-new.jar arrives in between. Neither can be read as a zip, so neither has metadata
    // to identify it by.
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-unreadable");
    author.jar("keep.jar", "keep");
    test_pack::write_file(author.mods() / "broken.jar", "not a zip");
    author.save_baseline();
    test_pack::write_file(author.mods() / "zz-broken-new.jar", "also not a zip");

    const auto result = export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(),
                                           author.export_options());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // The jar that failed to read at both times is unchanged; the new one travels as an addition.
    ASSERT_EQ(result->manifest.changes.size(), 1u);
    EXPECT_EQ(result->manifest.changes[0].kind, ChangeKind::Added);
    EXPECT_EQ(result->manifest.changes[0].file_name, "zz-broken-new.jar");
    // A jar without readable metadata still gets an entry: its id is "unknown", while the name and
    // the bytes are carried as they are.
    EXPECT_EQ(result->manifest.changes[0].mod_id, "unknown");
    EXPECT_EQ(test_pack::read_file(author.output() / "mods" / "zz-broken-new.jar"), "also not a zip");
}

TEST(UpdatePackExport, NamesThatCouldLeaveModsAreRefusedBeforeAnythingIsWritten) {
    // Jar names end up as paths on the friend's machine, so a name has to be plain under the rules
    // of Linux and of Windows. Names come from two sources, the files in mods/ and the saved
    // baseline, and the cases cover both.
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    struct Case {
        std::string_view name;
        std::string jar_on_disk;   // a jar of the author's mods/ (any name this system allows)
        std::string baseline_name; // the name a hand-edited release baseline holds
        std::string refused;
    };
    // On Linux a backslash and a colon are ordinary characters, so files with such names can be
    // made in mods/. On Windows the same names would climb to the parent folder or name a drive.
    const Case cases[] = {
        {"baseline names a jar above mods/", "keep.jar", "../evil.jar", "../evil.jar"},
        {"baseline names a jar by absolute path", "keep.jar", "/etc/evil.jar", "/etc/evil.jar"},
        {"carried jar whose name climbs on Windows", "..\\evil.jar", "keep.jar", "..\\evil.jar"},
        {"carried jar with a drive prefix", "C:evil.jar", "keep.jar", "C:evil.jar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuthorPack author("export-unsafe");
        author.jar(c.jar_on_disk, "mod");
        // Written directly and not through save_baseline(), which records what lies in mods/ and
        // so could not produce "../evil.jar". The digest is 64 times the letter a, shaped like a
        // SHA-256 without belonging to any jar.
        model::PackReleaseBaseline baseline{1,
                                            "unix:1",
                                            std::nullopt,
                                            author.text(author.pack()),
                                            {{c.baseline_name, "other", std::string(64, 'a')}}};
        ASSERT_TRUE(write_release_baseline(author.pack(), baseline).has_value());
        const std::string message = "Jar name is not a plain file name: " + c.refused;
        const auto preview =
            preview_export_update(author.pack(), PackSide::Client, std::nullopt, author.delta_options(),
                                  PreferDownloadLinks::No, std::nullopt);
        ASSERT_TRUE(preview.is_error());
        // The preview refuses with the very same text as the export, so the user learns of the
        // name before choosing to write.
        EXPECT_EQ(preview.error().display(), message);
        const auto result = export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(),
                                               author.export_options());
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().display(), message);
        EXPECT_FALSE(fs::exists(author.output()));
    }
}

// What the export writes, the import must read: at the manifest's change limit the pack is
// written and reads back; one change more is refused before anything is asked or written.
TEST(UpdatePackExport, ChangesBeyondWhatAnUpdatePackHoldsAreRefusedBeforeAnythingIsWritten) {
    // Tests the limit from both sides: 10,000 changes are written and read back, 10,001 are
    // refused. Removed jars are used because they need only a line in the baseline, so no jar has
    // to be created.
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    for (const size_t released : {model::manifest_change_limit, model::manifest_change_limit + 1}) {
        SCOPED_TRACE(released);
        // A release of that many jars, all gone since: one Removed change each.
        AuthorPack author("export-many");
        model::PackReleaseBaseline baseline{1, "unix:1", std::nullopt, author.text(author.pack()), {}};
        // The names must be distinct to give one change each; the mod id and the digest are the
        // same throughout.
        for (size_t index = 0; index < released; ++index)
            baseline.mods.push_back({"mod-" + std::to_string(index) + ".jar", "mod", std::string(64, 'a')});
        ASSERT_TRUE(write_release_baseline(author.pack(), baseline).has_value());
        ExportOptions options = author.export_options();
        options.create_zip = true;
        const auto result =
            export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(), options);
        if (released == model::manifest_change_limit) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            // Read from the zip and not from the output folder, as that is the copy a friend would
            // import.
            const auto read = model::parse_update_pack_manifest(
                zip_entry_bytes(author.scratch("out.zip"), "kiv-update.json"));
            ASSERT_TRUE(read.has_value()) << read.error().display();
            EXPECT_EQ(read->changes.size(), released);
            continue;
        }
        ASSERT_TRUE(result.is_error());
        // Both numbers are written out in the text, so a change of manifest_change_limit has to be
        // made here as well.
        EXPECT_EQ(result.error().display(), "This update has 10001 changes, more than the 10000 an update "
                                            "pack holds");
        EXPECT_FALSE(fs::exists(author.output()));
        EXPECT_FALSE(fs::exists(author.scratch("out.zip")));
    }
}

TEST(UpdatePackExport, FailuresBeforeWritingLeaveNoPack) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-errors");
    author.jar("keep.jar", "keep");
    // This folder exists but has no rules/rules.json in it, which is a different failure from a
    // directory that is missing.
    const fs::path no_rules = author.scratch("no-rules");
    fs::create_directories(no_rules);

    struct Case {
        std::string_view name;
        bool save_baseline;
        std::optional<fs::path> baseline;
        fs::path data_dir;
        std::string message;
    };
    // The order of the rows matters: the first two need a pack that was never released, and the
    // third saves a release that stays for the rest of the test. The second row has two things
    // wrong and shows which is reported first, the missing release. friend.txt in the last row is
    // never created.
    const Case cases[] = {
        {"no saved release", false, std::nullopt, author.data_dir(), no_baseline_message},
        {"no saved release, no usable data directory either", false, std::nullopt, no_rules,
         no_baseline_message},
        {"data directory without rules", true, std::nullopt, no_rules,
         "Data directory " + author.text(no_rules) + " does not contain rules/rules.json"},
        {"baseline neither folder nor zip", false, author.scratch("friend.txt"), author.data_dir(),
         "Invalid instance: Expected a modpack folder or .zip file: " +
             author.text(author.scratch("friend.txt"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.save_baseline)
            author.save_baseline();
        // Preview and export get the same broken input and must fail with the same message, so the
        // checks cannot drift apart.
        const auto preview =
            preview_export_update(author.pack(), PackSide::Client, c.baseline, {c.data_dir, false, false},
                                  PreferDownloadLinks::No, std::nullopt);
        ASSERT_TRUE(preview.is_error());
        EXPECT_EQ(preview.error().display(), c.message);
        ExportOptions options = author.export_options();
        options.data_dir = c.data_dir;
        const auto result =
            export_update_pack(author.pack(), PackSide::Client, c.baseline, author.output(), options);
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().display(), c.message);
        EXPECT_FALSE(fs::exists(author.output()));
    }

    // An output path that is a file: the jar folder cannot be made, and nothing is written.
    test_pack::write_file(author.scratch("taken"), "a file");
    // Passing no baseline works here because the third case above saved one; the export therefore
    // gets past planning and fails only when it has to make its folder.
    const auto blocked = export_update_pack(author.pack(), PackSide::Client, std::nullopt,
                                            author.scratch("taken"), author.export_options());
    ASSERT_TRUE(blocked.is_error());
    EXPECT_EQ(blocked.error().kind(), CoreErrorKind::Io);
    EXPECT_EQ(test_pack::read_file(author.scratch("taken")), "a file");
}

TEST(UpdatePackExport, NothingIsWrittenThroughLinksPlantedInTheOutputFolder) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-links");
    author.release();
    author.change_pack();
    // Whoever could write into the output folder planted links to the user's files at the pack's
    // names and at the next temporary names.
    const fs::path precious = author.scratch("precious");
    test_pack::write_file(precious, "the user's own");
    fs::create_directories(author.output() / "mods");
    const std::vector<fs::path> planted = {author.output() / "kiv-update.json",
                                           author.output() / "mods/added.jar"};
    // Predicts the names the export will use for its temporaries. If the call returns 7, next is 8
    // and the links below cover the numbers 8 to 27, which leaves room for numbers the export uses
    // up elsewhere.
    const uint64_t next = next_unique_number() + 1;
    // Each name gets one link at the final place and twenty at possible temporary names, built as
    // the name, the marker, this process's id, a dash and the number. The export runs in this same
    // process, so the id matches.
    for (const fs::path& name : planted) {
        fs::create_symlink(precious, name);
        for (uint64_t number = next; number < next + 20; ++number)
            fs::create_symlink(precious, name.string() + std::string(platform::temporary_marker) +
                                             std::to_string(::getpid()) + "-" + std::to_string(number));
    }

    ExportOptions options = author.export_options();
    const auto result =
        export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(), options);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // Writing through any of the links, at a final or a temporary name, would have changed this
    // file.
    EXPECT_EQ(test_pack::read_file(precious), "the user's own");
    // Renaming onto a link replaces the link and not its target, so ordinary files must stand at
    // both names now.
    for (const fs::path& name : planted)
        EXPECT_FALSE(fs::is_symlink(name)) << name;
    EXPECT_EQ(sha256_hex(test_pack::read_file(author.output() / "mods/added.jar")), author.sha("added.jar"));
    EXPECT_TRUE(test_pack::read_file(author.output() / "kiv-update.json").starts_with("{"));
}

TEST(UpdatePackExport, NothingOfTheUsersIsDeletedAndOnlyWhatAKilledExportLeftGoes) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-keeps-user-files");
    author.release();
    author.change_pack();
    // The user's own files in the output folder and beside it, named as a clean-up could take
    // them for leftovers.
    const std::vector<fs::path> theirs = {
        author.output() / "Vacation photos.tmp-2024-06/IMG_0001.jpg", author.output() / "notes.txt.tmp-1-2",
        author.output() / "mods/mymod.jar.tmp-1-2", author.scratch(".out.zip.abc123"),
        author.output() / "mods/folder.jar.kiv-partial-1-2/inside"};
    // The names come close to the exporter's own: a ".tmp-" ending in place of the marker, a
    // hidden name like that of a half-made zip, and a folder that does carry the marker. The last
    // shows that the name alone is not enough and that a folder is left with what is in it.
    for (const fs::path& file : theirs)
        test_pack::write_file(file, "the user's own");
    // What killed exports left: their marked temporaries, which no living run holds.
    const std::vector<fs::path> left = {author.output() / "kiv-update.json.kiv-partial-1-2",
                                        author.output() / "mods/added.jar.kiv-partial-1-3",
                                        author.scratch("out.zip.kiv-partial-1-4")};
    // One leftover in each place the export writes to here: the output folder, its mods/ and the
    // folder that holds the zip.
    for (const fs::path& file : left)
        test_pack::write_file(file, "left by a killed export");

    ExportOptions options = author.export_options();
    // Needed for the third leftover, which lies beside the output folder where the zip goes.
    options.create_zip = true;
    const auto result =
        export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(), options);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    for (const fs::path& file : theirs)
        EXPECT_EQ(test_pack::read_file(file), "the user's own") << file;
    for (const fs::path& file : left)
        EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_EQ(zip_entry_names(author.scratch("out.zip")),
              (std::vector<std::string>{"kiv-update.json", "mods/added.jar", "mods/new-name.jar",
                                        "mods/update.jar"}));
}

TEST(UpdatePackExport, TwoExportsIntoOneFolderLeaveEachOthersFilesAlone) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-twice-at-once");
    author.release();
    author.change_pack();
    // A second export runs to its end while the first one is about to put its first file in
    // place.
    bool second_ran = false;
    // A Result has to hold something, and an error is the useful start: if the hook never fires,
    // the assertion on the second export fails instead of passing unnoticed.
    Result<model::ExportResult> second = CoreError::other("not run");
    const auto first =
        export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(),
                           author.export_options(), {}, [&](platform::WriteStep step) {
                               // Before its first rename the first export has a finished temporary
                               // on disk. The second one starts by clearing leftovers and must
                               // recognise that this file belongs to a run still at work.
                               if (step == platform::WriteStep::Rename && !second_ran) {
                                   // Set before the nested call, so later renames of the first
                                   // export do not start further ones. The nested export is given
                                   // no hook and cannot come back here.
                                   second_ran = true;
                                   second = export_update_pack(author.pack(), PackSide::Client, std::nullopt,
                                                               author.output(), author.export_options());
                               }
                               return 0;
                           });
    ASSERT_TRUE(second.has_value()) << second.error().display();
    ASSERT_TRUE(first.has_value()) << first.error().display();
    for (const std::string name : {"added.jar", "new-name.jar", "update.jar"})
        EXPECT_EQ(sha256_hex(test_pack::read_file(author.output() / "mods" / name)), author.sha(name));
    // Both runs have finished, so no temporary of either may remain in the folder.
    EXPECT_EQ(test_pack::entry_names(author.output()), (std::vector<std::string>{"kiv-update.json", "mods"}));
}

TEST(UpdatePackExport, FoldersOthersMayWriteIntoGetThePack) {
    // The counterpart of the tests on links by other accounts: a folder that others can write
    // into, or that another account owns, is no reason to refuse, or nobody could export to a
    // shared drive.
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-shared");
    author.release();
    author.change_pack();
    // A USB stick (every folder 0777), a folder of the group, a folder another account made.
    struct Case {
        std::string_view name;
        fs::path folder;
        // True gives the folder to another account and leaves its mode alone; false keeps the
        // owner and opens the folder to everyone.
        bool give_away;
    };
    const Case cases[] = {
        {"everyone may write into it", author.output(), false},
        {"everyone may write into its mods/", author.output() / "mods", false},
        {"everyone may write where the zip goes", author.scratch(""), false},
        {"another account made it", author.output(), true},
    };
    ExportOptions options = author.export_options();
    options.create_zip = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.give_away && ::geteuid() != 0)
            continue; // only root can give a folder away
        // Removing the folder drops the mode and owner that the previous round gave it; the
        // scratch folder outlives the rounds, so its mode is set back by hand.
        fs::remove_all(author.output());
        fs::remove(author.scratch("out.zip"));
        fs::create_directories(author.output() / "mods");
        ::chmod(author.scratch("").c_str(), 0755);
        if (c.give_away)
            ASSERT_EQ(::chown(c.folder.c_str(), 65534, 65534), 0);
        else
            ASSERT_EQ(::chmod(c.folder.c_str(), 0777), 0);
        const auto result =
            export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(), options);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(zip_entry_names(author.scratch("out.zip")),
                  (std::vector<std::string>{"kiv-update.json", "mods/added.jar", "mods/new-name.jar",
                                            "mods/update.jar"}));
    }
    ::chmod(author.scratch("").c_str(), 0755);
}

TEST(UpdatePackExport, ALinkAnotherAccountPutOnTheWayIsNotFollowed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "links of another account can only be made by root";
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-planted-link");
    author.release();
    author.change_pack();
    // Stands for a folder the user cares about, holding a file whose name a clean-up could mistake
    // for a leftover. If the link were followed, the export would clear and write in here.
    const fs::path documents = author.scratch("documents");
    test_pack::write_file(documents / "notes.txt.tmp-1-2", "the user's own");
    const fs::path shared = author.scratch("shared");
    fs::create_directories(shared);
    // Set explicitly because the umask would otherwise take away the write permission for others,
    // and with it the condition under which the link is refused.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    fs::create_directory_symlink(documents, shared / "out");
    ASSERT_EQ(::lchown((shared / "out").c_str(), 65534, 65534), 0);

    const auto result = export_update_pack(author.pack(), PackSide::Client, std::nullopt, shared / "out",
                                           author.export_options());
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().display(),
              "IO error: Could not open " + author.text(shared / "out") +
                  ": it is a link that another account made in a folder other accounts "
                  "can write into, and such links are not followed");
    // The folder behind the link has the same single entry as before: nothing was added and
    // nothing was cleaned away.
    EXPECT_EQ(test_pack::entry_names(documents), std::vector<std::string>{"notes.txt.tmp-1-2"});
}

TEST(UpdatePackExport, TheZipHoldsWhatTheExportWroteOrTheExportFails) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-swapped-mods");
    author.release();
    author.change_pack();
    ExportOptions options = author.export_options();
    options.create_zip = true;
    const fs::path out = author.output();
    // Once the pack is written and the zip is begun, someone who may write into the output folder
    // puts things of their own in the place of the export's.
    struct Case {
        std::string_view name;
        std::function<void()> swap;
        // A case with a message must also leave no zip behind, so a pack with foreign content
        // cannot be sent by accident.
        std::string failure; // empty: the zip holds the export's files
    };
    // Moving the whole mods/ folder away does no harm, because the zip is made from the folder the
    // export wrote and not from what its path leads to afterwards. Replacing a single file inside
    // the export's own folder is noticed, and the export fails.
    const Case cases[] = {
        {"their own mods/ folder",
         [&] {
             fs::rename(out / "mods", out / "mods.theirs");
             for (const std::string name : {"added.jar", "new-name.jar", "update.jar"})
                 test_pack::write_file(out / "mods" / name, "their bytes");
         },
         ""},
        {"their jar under a carried jar's name",
         [&] {
             fs::rename(out / "mods/added.jar", out / "mods/added.jar.old");
             test_pack::write_file(out / "mods/added.jar", "their bytes");
         },
         "Failed to read " + author.text(out / "mods/added.jar") +
             ": another file was put in its place while the export wrote the pack"},
        {"their manifest",
         [&] {
             test_pack::write_file(out / "kiv-update.json.theirs", "{}"),
                 fs::rename(out / "kiv-update.json.theirs", out / "kiv-update.json");
         },
         "Failed to read " + author.text(out / "kiv-update.json") +
             ": another file was put in its place while the export wrote the pack"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        fs::remove(author.scratch("out.zip"));
        bool swapped = false;
        const auto result = export_update_pack(author.pack(), PackSide::Client, std::nullopt, out, options,
                                               {}, [&](platform::WriteStep step) {
                                                   // The manifest is written after the jars, so the
                                                   // first file created once it exists is the zip's
                                                   // temporary. That is the moment between writing the
                                                   // pack and reading it back. The output folder is
                                                   // emptied before each round, or an old manifest
                                                   // would set this off too early.
                                                   if (step == platform::WriteStep::CreateFile && !swapped &&
                                                       fs::exists(out / "kiv-update.json")) {
                                                       swapped = true;
                                                       c.swap();
                                                   }
                                                   return 0;
                                               });
        // If the moment never came, the export would run undisturbed and the first case would pass
        // without having tested anything.
        ASSERT_TRUE(swapped);
        if (!c.failure.empty()) {
            ASSERT_TRUE(result.is_error());
            EXPECT_EQ(result.error().display(), c.failure);
            EXPECT_FALSE(fs::exists(author.scratch("out.zip")));
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error().display();
        for (const std::string name : {"added.jar", "new-name.jar", "update.jar"})
            EXPECT_EQ(sha256_hex(zip_entry_bytes(author.scratch("out.zip"), "mods/" + name)),
                      author.sha(name));
        EXPECT_TRUE(zip_entry_bytes(author.scratch("out.zip"), "kiv-update.json").starts_with("{\n"));
    }
}

TEST(UpdatePackExport, TheBaselineMovesOnOnlyOnceTheZipIsWritten) {
    // Lets the export fail in two ways and checks each time that the release is the old one. If it
    // moved on although no zip exists, the next export would find no changes and the update would
    // be lost.
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-zip-fails");
    author.release();
    author.change_pack();
    // The raw bytes, including the time stamp of the saving, so a rewrite with the same jars would
    // show as well.
    const std::string released = test_pack::read_file(release_baseline_path(author.pack()));
    ExportOptions options = author.export_options();
    options.advance_release_baseline = true;
    options.create_zip = true;

    // A folder where the zip goes stops the export before it writes; a disk that fills up while
    // the zip is written stops it after the pack.
    fs::create_directories(author.scratch("out.zip"));
    const auto blocked =
        export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(), options);
    ASSERT_TRUE(blocked.is_error());
    EXPECT_EQ(blocked.error().display(), "Not replacing " + author.text(author.scratch("out.zip")) +
                                             ": it is not an update pack. Move it, or save the update to "
                                             "another folder.");
    EXPECT_EQ(test_pack::read_file(release_baseline_path(author.pack())), released);
    fs::remove(author.scratch("out.zip"));

    // Every sync is answered with ENOSPC, as from a full disk, and the first such answer ends the
    // export. The other steps get 0 and go ahead.
    const platform::WriteStepHook full_disk = [](platform::WriteStep step) {
        return step == platform::WriteStep::Sync ? ENOSPC : 0;
    };
    const auto full = export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(),
                                         options, {}, full_disk);
    ASSERT_TRUE(full.is_error());
    EXPECT_EQ(test_pack::read_file(release_baseline_path(author.pack())), released);

    // Tried again, the export still carries the changes, and only then the baseline moves on.
    const auto again =
        export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(), options);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    // The count is what matters here: four changes again means that the failed attempts did not
    // use up the comparison with the old release.
    EXPECT_EQ(again->manifest.changes.size(), 4u);
    EXPECT_EQ(zip_entry_names(author.scratch("out.zip")),
              (std::vector<std::string>{"kiv-update.json", "mods/added.jar", "mods/new-name.jar",
                                        "mods/update.jar"}));
    EXPECT_NE(test_pack::read_file(release_baseline_path(author.pack())), released);
}

// An author who exported once and changed the pack again: the second export replaces the first
// one's files. Whatever moment it is stopped at, each file is the first export's or the second's,
// whole, and the release baseline has not moved.
class InterruptedExport : public ::testing::Test {
protected:
    using Files = platform::test_folders::Tree;

    // The first export does not advance the baseline, so both exports compare with the same
    // release. update.jar and late.jar are written afterwards, which gives the second one a file
    // to replace and a file to add, and with them different outcomes for the same step.
    void SetUp() override {
        m_author.release();
        m_author.change_pack();
        ExportOptions first = m_author.export_options();
        first.create_zip = true;
        ASSERT_TRUE(
            export_update_pack(m_author.pack(), PackSide::Client, std::nullopt, m_author.output(), first));
        m_author.jar("update.jar", "update", "v3");
        m_author.jar("late.jar", "late");
        for (const auto& [relative, kept] : m_kept_whole)
            fs::copy_file(m_author.scratch(relative), kept);
        // Has to be taken after the first export and before any run of the second; restore_old()
        // puts this state back.
        m_old = files();
        m_options = m_author.export_options();
        m_options.create_zip = true;
        m_options.advance_release_baseline = true;
    }

    // The output folder, the zip beside it and the release baseline, by path below the scratch
    // folder; the manifest and the baseline without their time stamps, which differ from run to run.
    Files files() const {
        Files found;
        for (const auto& entry : fs::recursive_directory_iterator(m_author.scratch(""))) {
            const std::string relative =
                entry.path().lexically_relative(m_author.scratch("")).generic_string();
            // Leaves out the data directory and the author's own jars, which an export only reads,
            // but keeps pack/.kiv/, where the baseline is written. Temporaries are included under
            // their own names, so the checks can see them.
            if (entry.is_regular_file() && !relative.starts_with("data/") &&
                (!relative.starts_with("pack/") || relative.starts_with("pack/.kiv/")))
                found[relative] = test_pack::read_file(entry.path());
        }
        for (const std::string record : {"out/kiv-update.json", "pack/.kiv/release-baseline.json"})
            if (found.contains(record))
                found[record] = without_time(found[record]);
        // The raw bytes would differ with each run through the time stamps, in the zip's entries
        // and in the manifest within, so a summary of the contents stands in for them.
        if (found.contains("out.zip"))
            found["out.zip"] = zip_summary(m_author.scratch("out.zip"));
        return found;
    }
    static std::string without_time(std::string record) {
        // Cuts from the key to the end of its line, comma included: a line with "generated_at":
        // "unix:5", keeps its indentation and its line break. If no line break follows, the count
        // becomes huge and erase() stops at the end of the text.
        for (const std::string_view key : {"\"generated_at\"", "\"saved_at\""})
            if (const size_t at = record.find(key); at != std::string::npos)
                record.erase(at, record.find('\n', at) - at);
        return record;
    }
    // A zip as its entries and their bytes; "not a zip" when it does not read.
    static std::string zip_summary(const fs::path& zip) {
        // A damaged zip becomes a value that equals neither the old nor the new summary, so the
        // comparison reports it without the test having to handle an exception.
        auto archive = archive::ZipArchive::open_file(zip);
        if (!archive)
            return "not a zip";
        std::string summary;
        for (const auto& entry : archive->entries()) {
            const auto bytes = archive->read_entry(entry);
            // Gives text such as kiv-update.json=<digest>;mods/late.jar=<digest>; in the order of
            // the entries, so a changed order counts as a difference too.
            summary += std::string(entry.name) + "=" +
                       (bytes ? sha256_hex(entry.name == "kiv-update.json" ? without_time(*bytes) : *bytes)
                              : "unreadable") +
                       ";";
        }
        return summary;
    }
    // The second export, the hook asked before each of its file-system steps.
    Result<model::ExportResult> export_again(const platform::WriteStepHook& hook = {}) const {
        return export_update_pack(m_author.pack(), PackSide::Client, std::nullopt, m_author.output(),
                                  m_options, {}, hook);
    }
    // Removing the output folder also drops temporaries in it. Files held byte for byte are
    // written back first, and that makes the folders again; copying the whole files comes second
    // because copy_file() does not create a missing folder. The entries of m_old for those files
    // are shortened and would be no use as content.
    void restore_old() {
        fs::remove_all(m_author.output());
        for (const auto& [relative, bytes] : m_old)
            if (!m_kept_whole.contains(relative))
                test_pack::write_file(m_author.scratch(relative), bytes);
        for (const auto& [relative, kept] : m_kept_whole)
            fs::copy_file(kept, m_author.scratch(relative), fs::copy_options::overwrite_existing);
    }
    // Each file as the first export left it or as the second one writes it; no other file but
    // the temporaries a stopped export may leave.
    void expect_old_or_new(const Files& now) const {
        // The marker in the name is the one excuse for a file that belongs to neither state.
        platform::test_folders::expect_old_or_new(now, m_old, m_new, [](const std::string& relative) {
            return relative.find(platform::temporary_marker) != std::string::npos;
        });
        // The baseline moves on last of all: only once everything else is new.
        const std::string baseline = "pack/.kiv/release-baseline.json";
        // Nothing is asked of the other files while the baseline is still the old one. Once it is
        // new, each file of the finished export has to be in place, since the next export would no
        // longer carry what is missing.
        if (now.at(baseline) != m_old.at(baseline)) {
            EXPECT_EQ(now.at(baseline), m_new.at(baseline));
            for (const auto& [relative, content] : m_new)
                EXPECT_EQ(now.at(relative), content) << relative << " is old beside a new baseline";
        }
    }
    // Searches the whole scratch folder, because temporaries can lie in the output folder, beside
    // the zip and next to the baseline.
    void expect_no_temporaries() const {
        for (const auto& entry : fs::recursive_directory_iterator(m_author.scratch(""))) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name.find(platform::temporary_marker) == std::string::npos) << entry.path();
        }
    }

    AuthorPack m_author{"export-interrupted"};
    // A scratch folder of its own, outside the one files() walks, or the copies would count as
    // files of the export. It must be declared before m_kept_whole, whose initialiser builds paths
    // from it.
    ScratchFolder m_kept{"export-interrupted-first"};
    // The files that files() does not hold byte for byte, kept whole to be put back.
    const std::map<std::string, fs::path> m_kept_whole = {
        {"out.zip", m_kept / "out.zip"},
        {"out/kiv-update.json", m_kept / "kiv-update.json"},
        {"pack/.kiv/release-baseline.json", m_kept / "baseline.json"}};
    ExportOptions m_options;
    Files m_old;
    // Set by each test after one undisturbed run of the second export; expect_old_or_new() means
    // nothing before that.
    Files m_new;
};

TEST_F(InterruptedExport, AKillAtAnyStepLeavesEachFileOldOrWhole) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    // Run to the end once, counting the steps.
    int steps = 0;
    // The comma expression counts the step and yields 0, so the run is not disturbed.
    const auto counted = export_again([&](platform::WriteStep) { return ++steps, 0; });
    ASSERT_TRUE(counted.has_value()) << counted.error().display();
    m_new = files();
    // Guards against a hook that is no longer called, which would leave no step to stop at and let
    // the test pass empty.
    ASSERT_GT(steps, 10);

    // Three callbacks make up a round: put the first export back, run the second until the hook
    // stops it, and check the disk. The result of the stopped run is dropped, since the files are
    // what counts.
    platform::test_folders::kill_before_each_step(
        steps, [&] { restore_old(); }, [&](const platform::WriteStepHook& hook) { (void)export_again(hook); },
        [&] {
            const Files stopped = files();
            expect_old_or_new(stopped);
            // Stopped once the baseline had moved on: the export was complete.
            if (stopped.at("pack/.kiv/release-baseline.json") ==
                m_new.at("pack/.kiv/release-baseline.json")) {
                // A new baseline means there is nothing left to do. Exporting again from here
                // would compare with the new release and find no changes, so the round ends.
                EXPECT_EQ(stopped, m_new);
                return;
            }
            // The next export carries the changes again and clears what the stopped one left.
            const auto again = export_again();
            ASSERT_TRUE(again.has_value()) << again.error().display();
            // Recovering takes no more than running the export again: the outcome equals that of a
            // run that was never stopped, and the leftovers are gone.
            EXPECT_EQ(files(), m_new);
            expect_no_temporaries();
        });
}

TEST_F(InterruptedExport, AFullDiskAtAnyWriteLeavesEachFileOldAndNamesTheFile) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    int writes = 0;
    const auto counted = export_again([&](platform::WriteStep step) {
        // The comparison is converted to 0 or 1, so steps of other kinds add nothing.
        writes += step == platform::WriteStep::Write;
        return 0;
    });
    ASSERT_TRUE(counted.has_value()) << counted.error().display();
    m_new = files();
    ASSERT_GT(writes, 5);

    for (int failing = 1; failing <= writes; ++failing) {
        SCOPED_TRACE("disk full at write " + std::to_string(failing) + " of " + std::to_string(writes));
        restore_old();
        int write = 0;
        const auto failed = export_again([&](platform::WriteStep step) {
            // The counter moves only for writes, since the right side is not evaluated for other
            // steps. With failing at 3 the first two writes go through, the third reports a full
            // disk, and any later one would be allowed.
            return step == platform::WriteStep::Write && ++write == failing ? ENOSPC : 0;
        });
        ASSERT_TRUE(failed.is_error());
        const std::string text = failed.error().display();
        EXPECT_NE(text.find(": No space left on device (os error 28)"), std::string::npos) << text;
        // The failed file has to be named, wherever it lies. Joining an empty name gives the
        // output path a trailing slash, so "out/" does not match a message about "out.zip".
        EXPECT_TRUE(text.find(m_author.text(m_author.output() / "")) != std::string::npos ||
                    text.find(m_author.text(m_author.scratch("out.zip"))) != std::string::npos ||
                    text.find(m_author.text(m_author.pack() / ".kiv/release-baseline.json")) !=
                        std::string::npos)
            << text;
        expect_old_or_new(files());
        // Here the export is still running when it fails and can tidy up after itself; a killed
        // one leaves that to the next export.
        expect_no_temporaries();
        // The rounds are alike, so after the first that goes wrong the others would only repeat
        // the report.
        if (HasFailure())
            break;
    }
}

TEST(UpdatePackZip, ZipPathLiesBesideTheFolder) {
    struct Case {
        std::string_view name;
        fs::path folder;
        fs::path expected;
    };
    // The last name counts after trailing slashes and dots are set aside. ".zip" is appended and
    // never swapped for an extension, so pack-1.2 gives pack-1.2.zip and not pack-1.zip. Where no
    // name is left, the zip goes inside the folder, because "beside" has no usable name.
    const Case cases[] = {
        {"absolute", "/home/me/update", "/home/me/update.zip"},
        {"relative", "update", "update.zip"},
        {"trailing separator", "/home/me/update/", "/home/me/update.zip"},
        {"trailing dot", "/home/me/update/.", "/home/me/update.zip"},
        {"dotted name", "/home/me/pack-1.2", "/home/me/pack-1.2.zip"},
        {"name not UTF-8", "/home/me/\xff\xfe", "/home/me/kiv-update.zip"},
        {"ends in dot dot: inside", "/home/me/..", "/home/me/../kiv-update.zip"},
        {"root: inside", "/", "/kiv-update.zip"},
        {"current folder: inside", ".", "./kiv-update.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zip_path_for_folder(c.folder), c.expected);
    }
}

TEST(UpdatePackZip, HoldsTheNamedFilesOnlyAndAnOldZipIsReplaced) {
    // Calls zip_folder() without an export, with files in the folder that the list does not name,
    // an older zip at the target and a leftover temporary beside it. zip_folder() replaces
    // whatever file has the zip's name; the check for an earlier update pack belongs to the
    // export.
    ScratchFolder scratch("zip-folder");
    const fs::path folder = scratch / "pack";
    test_pack::write_file(folder / "kiv-update.json", "{}");
    test_pack::write_file(folder / "mods" / "a.jar", "a");
    test_pack::write_file(folder / "mods" / "b.jar", std::string(300000, 'b'));
    test_pack::write_file(folder / "mods" / "not-named.jar", "left by an earlier export");
    test_pack::write_file(folder / "passport.jpg", "the user's own file");
    test_pack::write_file(scratch / "pack.zip", "an older zip");
    test_pack::write_file(scratch / "pack.zip.kiv-partial-1-2", "the temporary of a killed export");
    const std::vector<std::string> named = {"kiv-update.json", "mods/a.jar", "mods/b.jar"};

    ASSERT_TRUE(zip_folder(folder, scratch / "pack.zip", named).has_value());
    EXPECT_EQ(zip_entry_names(scratch / "pack.zip"), named);
    // The old zip was replaced and the leftover temporary cleared, so two entries remain.
    EXPECT_EQ(test_pack::entry_names(scratch.path()), (std::vector<std::string>{"pack", "pack.zip"}));
    EXPECT_EQ(zip_entry_bytes(scratch / "pack.zip", "mods/b.jar"), std::string(300000, 'b'));
    auto archive = archive::ZipArchive::open_file(scratch / "pack.zip").value();
    ASSERT_EQ(archive.entries().size(), 3u);
    EXPECT_EQ(archive.entries()[1].name, "mods/a.jar") << "entries in the order given";

    // A zip made inside the folder, twice, and one whose parent is missing.
    ASSERT_TRUE(zip_folder(folder, folder / "self.zip", named).has_value());
    // The first self.zip now lies in the folder being zipped. It is not named in the list, so it
    // does not end up inside the new one.
    ASSERT_TRUE(zip_folder(folder, folder / "self.zip", named).has_value());
    EXPECT_EQ(zip_entry_names(folder / "self.zip"), named);
    // The two missing folders above the zip are created on the way.
    ASSERT_TRUE(zip_folder(folder, scratch / "new" / "place" / "pack.zip", named).has_value());
    EXPECT_EQ(zip_entry_names(scratch / "new" / "place" / "pack.zip"), named);
}

TEST(UpdatePackZip, ErrorTexts) {
    ScratchFolder scratch("zip-errors");
    const auto missing = zip_folder(scratch / "missing", scratch / "missing.zip", {"kiv-update.json"});
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().display(),
              "Cannot zip missing folder: " + platform::path_to_text(scratch / "missing"));

    test_pack::write_file(scratch / "pack" / "kiv-update.json", "{}");
    // The first file exists and only the second is missing, so the failure comes while the zip is
    // being made, and the message names the file it stopped at.
    const auto unreadable =
        zip_folder(scratch / "pack", scratch / "pack.zip", {"kiv-update.json", "mods/gone.jar"});
    ASSERT_TRUE(unreadable.is_error());
    EXPECT_EQ(unreadable.error().display(), "Failed to read " +
                                                platform::path_to_text(scratch / "pack" / "mods/gone.jar") +
                                                ": No such file or directory (os error 2)");

    test_pack::write_file(scratch / "blocked", "a file where the zip's folder should be");
    // The zip's parent is a regular file, so its folder cannot be made or entered. Only the kind
    // of the error is fixed here, not its text.
    const auto create = zip_folder(scratch / "pack", scratch / "blocked" / "pack.zip", {"kiv-update.json"});
    ASSERT_TRUE(create.is_error());
    EXPECT_EQ(create.error().kind(), CoreErrorKind::Io);
}

TEST(UpdatePackZip, AnExportIntoDownloadsZipsThePackAndNothingElse) {
    CurseForgeKeyEnvironment no_environment_key(std::nullopt);
    AuthorPack author("export-downloads");
    author.release();
    author.change_pack();
    // The output folder the user chose already holds their own files, one with a name that is
    // not UTF-8.
    test_pack::write_file(author.output() / "passport.jpg", "scan");
    test_pack::write_file(author.output() / "private" / "statement.pdf", "bank");
    // The name is not valid UTF-8, so an export that listed mods/ and turned every name into text
    // would stumble over it. The zip's entries come from the export's own list, and this file is
    // never looked at for them.
    test_pack::write_file(author.output() / "mods" / "\xfe.jar", "left by hand");
    ExportOptions options = author.export_options();
    options.create_zip = true;
    const auto result =
        export_update_pack(author.pack(), PackSide::Client, std::nullopt, author.output(), options);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // Neither the files at the top, nor the subfolder, nor the foreign jar in mods/ is packed, so
    // a zip sent to friends cannot give away private files that happened to lie in the chosen
    // folder.
    EXPECT_EQ(zip_entry_names(author.scratch("out.zip")),
              (std::vector<std::string>{"kiv-update.json", "mods/added.jar", "mods/new-name.jar",
                                        "mods/update.jar"}));
    EXPECT_EQ(zip_entry_bytes(author.scratch("out.zip"), "mods/added.jar"),
              test_pack::read_file(author.mods() / "added.jar"));
    EXPECT_TRUE(fs::exists(author.output() / "passport.jpg"));
}

} // namespace
} // namespace kiv::sync
