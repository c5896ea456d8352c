// Every writer of the core against the folders' other users: another account's link at each folder
// on the way, a folder another account renamed into one of KIV's names, a lock another account
// holds, and an old world a killed generation had set aside. One table: each row sets the scene,
// runs one writer and says what must hold afterwards. "Another account" is an unused uid that the
// tests (run as root) give links, folders and files to.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/http/test_server.h"
#include "core/platform/owned_fd.h"
#include "core/platform/staged_folder.h"
#include "core/platform/test_folders.h"
#include "core/sync/apply.h"
#include "core/sync/download.h"
#include "core/sync/release.h"
#include "core/sync/test_pack.h"

namespace kiv::sync {
namespace {

namespace fs = std::filesystem;
using model::ChangeKind;
using platform::test_folders::Tree;
using platform::test_folders::tree_of;
using test_pack::ScratchFolder;
using test_pack::TempDirOverride;

// No account with this number has to exist: chown and lchown take a bare number, and root may give
// a file to any uid.
constexpr uid_t other_account = 12345;

// The scene of one row: a shared folder (0777, as a group's folder or a stick may be), the user's
// private documents beside it, an update pack, and a file server.
class Scene {
public:
    explicit Scene(const std::string& name) : m_root(name) {
        // The umask narrows the mode that create_directories gives, so the chmod after it is what
        // makes the folder writable for everyone.
        fs::create_directories(shared());
        ::chmod(shared().c_str(), 0777);
        // These two carry the names the pack adds and removes. A writer that followed a planted
        // link into the documents would overwrite a.jar or take gone.jar away, and the comparison
        // of the tree would show it.
        test_pack::write_file(documents() / "a.jar", "the user's a.jar");
        test_pack::write_file(documents() / "gone.jar", "the user's gone.jar");
        test_pack::write_file(documents() / "notes.txt", "the user's notes");
        ::chmod(documents().c_str(), 0700);
        test_pack::write_file(m_root / "data/rules/rules.json", "[]");
        // The digest has to be stored before the manifest is written, because carried() copies
        // m_jar_sha into the entry. In the other order the manifest would list an empty digest.
        m_jar_sha = test_pack::write_mod_jar(pack() / "mods/a.jar", "a", "2.0");
        // One addition and one removal, so that a single import has to both write into mods/ and
        // take a jar out of it.
        test_pack::write_manifest(pack(),
                                  {carried("a.jar"), test_pack::change(ChangeKind::Removed, "gone.jar")});
        // The body is not a real zip. The one row that fetches it expects the download to fail at
        // its folder, so nothing unpacks it.
        m_server.server().Get("/pack.zip", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("a pack", "application/zip");
        });
        m_server.start();
    }

    fs::path root() const { return m_root.path(); }
    fs::path shared() const { return m_root / "shared"; }
    fs::path documents() const { return m_root / "documents"; }
    fs::path pack() const { return m_root / "pack"; }
    // Just a path: the constructor does not make this folder, so a row that needs an instance
    // calls make_instance() first.
    fs::path target() const { return shared() / "inst"; }
    fs::path data_dir() const { return m_root / "data"; }
    std::string url(const std::string& path) const { return m_server.url(path); }

    // An instance in the shared folder, with jars of the names the pack touches.
    void make_instance() const {
        // Version 1.0 against the pack's 2.0 gives the two jars different digests, so the import
        // has a real change to apply.
        test_pack::write_mod_jar(target() / "mods/a.jar", "a", "1.0");
        test_pack::write_mod_jar(target() / "mods/gone.jar", "gone");
        ::chmod(target().c_str(), 0777);
    }
    // Replaces the folder `relative` of the target by another account's link to the documents.
    void plant_link(const fs::path& at) const {
        // Creating a link fails where something already has the name, so the old folder goes
        // first. remove_all does not follow links, so planting over an earlier link would leave
        // the documents alone.
        fs::remove_all(at);
        fs::create_directories(at.parent_path());
        ::chmod(at.parent_path().c_str(), 0777);
        fs::create_directory_symlink(documents(), at);
        // lchown changes the link itself. chown would follow it and give the user's documents away
        // instead. A failed assertion here ends this helper but not the row that called it.
        ASSERT_EQ(::lchown(at.c_str(), other_account, other_account), 0);
    }

    Result<model::ImportResult> import(model::PackSide side) const {
        return import_update_pack(target(), side, pack(), DryRun::No, {});
    }

private:
    model::ModDeltaEntry carried(const std::string& name) const {
        auto entry = test_pack::change(ChangeKind::Added, name, m_jar_sha);
        // The path lies under the source_path that write_manifest puts into the manifest by
        // default, /home/author/pack.
        entry.source_path = "/home/author/pack/mods/" + name;
        return entry;
    }

    // Declared before m_temp, whose initializer uses it. Destruction runs the other way round, so
    // TMPDIR gets its earlier value back before the scratch folder goes.
    ScratchFolder m_root;
    TempDirOverride m_temp{m_root / "tmp"};
    std::string m_jar_sha;
    http::testing::LoopbackServer m_server;
};

// A staging folder as a killed server generation leaves it in the server folder `server`: its lock
// file inside, and the old world it had moved aside when one is given.
void write_killed_staging(const fs::path& staging, bool with_lock, const std::string& old_world) {
    // An empty old_world means that the killed run had moved no world aside, and then
    // .kiv-replaced-world is not made.
    fs::create_directories(staging);
    if (with_lock) {
        test_pack::write_file(staging / ".kiv-lock", "");
        ::chmod((staging / ".kiv-lock").c_str(), 0600);
    }
    if (!old_world.empty())
        test_pack::write_file(staging / ".kiv-replaced-world/level.dat", old_world);
}

// One generation's writing: the server folder begun (which clears what killed runs left), one file,
// put in place.
Result<std::vector<std::string>> generate_into(const fs::path& server) {
    // Nothing is committed when a step fails: TRY hands the error to the caller, and the rows
    // print it.
    platform::StagedFolder staged = TRY(platform::StagedFolder::begin(server, "Server folder"));
    TRY(staged.write_file("kiv.json", "{}"));
    // Holds the names given to old worlds that could not go back to world/, relative to the server
    // folder. The last row looks its world up by this name.
    std::vector<std::string> kept = staged.kept_aside();
    TRY(staged.commit());
    return kept;
}

// The two texts serve the failure trace alone; what a row sets up and expects is all in check,
// which gets a fresh Scene.
struct Row {
    std::string writer;
    std::string threat;
    std::function<void(const Scene&)> check;
};

// The assertion returns from this helper only, so a row still goes on to compare the documents
// after an import that wrongly succeeded.
void expect_refused_link(const Result<model::ImportResult>& result) {
    ASSERT_TRUE(result.is_error()) << "the import went through the link";
    EXPECT_NE(result.error().display().find("it is a link"), std::string::npos) << result.error().display();
}

// Comparing the whole tree catches a changed or missing file and also an extra one, such as a
// lock, a record or a part file written through the link.
void expect_documents_untouched(const Scene& scene) {
    EXPECT_EQ(tree_of(scene.documents()), (Tree{{"a.jar", "the user's a.jar"},
                                                {"gone.jar", "the user's gone.jar"},
                                                {"notes.txt", "the user's notes"}}));
}

TEST(WriteLayer, EveryWriterAgainstTheFoldersOtherUsers) {
    // Without root the lchown in plant_link would fail, and the rows would report that instead of
    // what the writers do.
    if (::geteuid() != 0)
        GTEST_SKIP() << "other accounts' links, files and locks can only be made by root";
    const std::vector<Row> rows = {
        {"import into an instance", "another account's link at mods/",
         [](const Scene& scene) {
             scene.make_instance();
             // The link has to come after make_instance(). Planted first, it would lead the
             // instance's own a.jar and gone.jar into the documents, and the row would fail
             // through its own setup.
             scene.plant_link(scene.target() / "mods");
             expect_refused_link(scene.import(model::PackSide::Client));
             expect_documents_untouched(scene);
         }},
        {"import into an instance", "another account's link at mods/disabled/",
         [](const Scene& scene) {
             scene.make_instance();
             // An instance keeps the jars it takes out in mods/disabled/, so a followed link would
             // drop the old a.jar and gone.jar among the documents. mods/ itself stays a real
             // folder here.
             scene.plant_link(scene.target() / "mods/disabled");
             expect_refused_link(scene.import(model::PackSide::Client));
             expect_documents_untouched(scene);
         }},
        {"import: its lock and last-sync record", "another account's link at .kiv/",
         [](const Scene& scene) {
             scene.make_instance();
             // import.lock and last-sync.json belong in .kiv/, so an import through this link
             // would show as new files among the documents.
             scene.plant_link(scene.target() / ".kiv");
             expect_refused_link(scene.import(model::PackSide::Client));
             expect_documents_untouched(scene);
         }},
        {"import into a server folder", "another account's link at mods/",
         [](const Scene& scene) {
             scene.make_instance();
             test_pack::write_file(scene.target() / "kiv.json", "{}");
             scene.plant_link(scene.target() / "mods");
             // A server folder deletes removed jars where an instance keeps them in disabled/, so
             // following the link here could cost the user gone.jar for good.
             expect_refused_link(scene.import(model::PackSide::Server));
             expect_documents_untouched(scene);
         }},
        {"release baseline", "another account's link at .kiv/",
         [](const Scene& scene) {
             // A pack of its own in the shared folder, because the scene's pack lies outside it,
             // where another account could not plant anything.
             const fs::path pack = scene.shared() / "author";
             test_pack::write_mod_jar(pack / "mods/a.jar", "a");
             ::chmod(pack.c_str(), 0777);
             scene.plant_link(pack / ".kiv");
             const auto saved = save_release_baseline(pack, model::PackSide::Client,
                                                      {scene.data_dir(), false}, std::nullopt);
             ASSERT_TRUE(saved.is_error()) << "the baseline went through the link";
             EXPECT_NE(saved.error().display().find("it is a link"), std::string::npos)
                 << saved.error().display();
             expect_documents_untouched(scene);
         }},
        {"the download's part file", "another account's link at its folder",
         [](const Scene& scene) {
             scene.plant_link(scene.shared() / "downloads");
             const Result<void> fetched =
                 download_to_file(scene.url("/pack.zip"), scene.shared() / "downloads/pack.zip");
             ASSERT_TRUE(fetched.is_error()) << "the download went through the link";
             // The download words its refusal differently from the import: it names the other
             // account, not the link.
             EXPECT_NE(fetched.error().display().find("another account"), std::string::npos)
                 << fetched.error().display();
             expect_documents_untouched(scene);
         }},
        {"server generation, a new folder", "the user's folder another account renamed into its staging name",
         [](const Scene& scene) {
             // srv does not exist yet, so the planted name lies beside it and contains its name.
             // The rows with an existing folder plant theirs inside it. The folder holds no
             // .kiv-lock, unlike one that a killed run left.
             const fs::path photos = scene.shared() / ".srv.kiv-staging-1-1";
             test_pack::write_file(photos / "holiday.png", "the user's photo");
             const auto generated = generate_into(scene.shared() / "srv");
             ASSERT_TRUE(generated) << generated.error().display();
             EXPECT_EQ(tree_of(photos), (Tree{{"holiday.png", "the user's photo"}}));
         }},
        {"server generation, an existing folder",
         "the user's folders renamed into its staging names, and one of a similar name",
         [](const Scene& scene) {
             const fs::path server = scene.shared() / "srv";
             test_pack::write_file(server / "start.bat", "old");
             ::chmod(server.c_str(), 0777);
             // Three folders that share the staging prefix, of which just the second also has the
             // two numbers of a real staging name. None holds a .kiv-lock, and clearing what
             // killed runs left must spare all three.
             test_pack::write_file(server / ".kiv-staging-backup/notes.txt", "the user's");
             test_pack::write_file(server / ".kiv-staging-1-1/holiday.png", "the user's photo");
             test_pack::write_file(server / ".kiv-staging-notes/todo.txt", "the user's own");
             const auto generated = generate_into(server);
             ASSERT_TRUE(generated) << generated.error().display();
             EXPECT_EQ(tree_of(server / ".kiv-staging-backup"), (Tree{{"notes.txt", "the user's"}}));
             EXPECT_EQ(tree_of(server / ".kiv-staging-1-1"), (Tree{{"holiday.png", "the user's photo"}}));
             EXPECT_EQ(tree_of(server / ".kiv-staging-notes"), (Tree{{"todo.txt", "the user's own"}}));
         }},
        {"import", "a lock file of another account's, held",
         [](const Scene& scene) {
             scene.make_instance();
             const fs::path lock = scene.target() / ".kiv/import.lock";
             test_pack::write_file(lock, "");
             ::chmod((scene.target() / ".kiv").c_str(), 0777);
             ::chmod(lock.c_str(), 0644);
             ASSERT_EQ(::chown(lock.c_str(), other_account, other_account), 0);
             // Read access is enough for flock, so anyone who can read a lock file can hold it.
             // The descriptor lives until the row ends, which keeps the lock held throughout the
             // import.
             const platform::OwnedFd held{::open(lock.c_str(), O_RDONLY)};
             // A flock belongs to the open file description, so this one blocks a second open of
             // the same file even within this process, just as another account's process would.
             ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
             const auto result = scene.import(model::PackSide::Client);
             ASSERT_TRUE(result) << result.error().display();
             EXPECT_EQ(result->copied, std::vector<std::string>{"a.jar"});
         }},
        {"import", "its own lock file left readable by others, held by a reader",
         [](const Scene& scene) {
             scene.make_instance();
             const fs::path lock = scene.target() / ".kiv/import.lock";
             test_pack::write_file(lock, "");
             ::chmod(lock.c_str(), 0644);
             const platform::OwnedFd held{::open(lock.c_str(), O_RDONLY)};
             ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
             const auto result = scene.import(model::PackSide::Client);
             ASSERT_TRUE(result) << result.error().display();
             struct stat info {};
             // Looks the file up by name after the import, so it checks whatever file has the name
             // now. The mask drops the file type bits, leaving 0600: nobody else can open it to
             // hold it.
             ASSERT_EQ(::stat(lock.c_str(), &info), 0);
             EXPECT_EQ(info.st_mode & 0777, 0600u);
         }},
        {"server generation", "a killed run's staging folder held by a reader",
         [](const Scene& scene) {
             const fs::path server = scene.shared() / "srv";
             // The server has files but no world/, so the old world can go back to its own name.
             test_pack::write_file(server / "start.bat", "old");
             const fs::path staging = server / ".kiv-staging-1700000000000-1";
             write_killed_staging(staging, true, "the old world");
             // The lock is taken on the staging folder itself, not on the .kiv-lock inside it. A
             // reader can do that to any folder it may open, so it must not pass for a generation
             // still running.
             const platform::OwnedFd held{::open(staging.c_str(), O_RDONLY | O_DIRECTORY)};
             ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
             const auto generated = generate_into(server);
             ASSERT_TRUE(generated) << generated.error().display();
             EXPECT_EQ(tree_of(server / "world"), (Tree{{"level.dat", "the old world"}}));
             EXPECT_FALSE(fs::exists(staging));
         }},
        {"server generation", "a world set aside by a killed run, and a new world/ made since",
         [](const Scene& scene) {
             const fs::path server = scene.shared() / "srv";
             // With world/ taken, the old world can neither go back to its name nor be dropped
             // with the staging folder. It has to survive under a new name that the generation
             // reports.
             test_pack::write_file(server / "world/level.dat", "a fresh world");
             const fs::path staging = server / ".kiv-staging-1700000000000-1";
             write_killed_staging(staging, true, "the old world");
             const auto generated = generate_into(server);
             ASSERT_TRUE(generated) << generated.error().display();
             // An assertion rather than an expectation, because front() on an empty list is
             // undefined.
             ASSERT_EQ(generated->size(), 1u);
             EXPECT_TRUE(generated->front().starts_with("world.kiv-old-")) << generated->front();
             EXPECT_EQ(tree_of(server / generated->front()), (Tree{{"level.dat", "the old world"}}));
             EXPECT_EQ(tree_of(server / "world"), (Tree{{"level.dat", "a fresh world"}}));
             EXPECT_FALSE(fs::exists(staging));
         }},
    };
    int index = 0;
    for (const Row& row : rows) {
        // Rows share helpers and some share a writer's name, so a failure needs both texts to be
        // traced to its row. A fatal assertion ends that row's check, and the loop goes on.
        SCOPED_TRACE(row.writer + ": " + row.threat);
        // The index gives each row its own scratch folder, write-layer-0 for the first. The scene
        // ends with the iteration, so TMPDIR is restored before the next one sets it.
        const Scene scene("write-layer-" + std::to_string(index++));
        row.check(scene);
    }
}

} // namespace
} // namespace kiv::sync
