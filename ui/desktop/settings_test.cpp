/*
 * Saves settings into scratch folders, damages or interrupts what is there, and checks which key
 * comes back and which files remain. A hook passed to the save is called before its write steps:
 * returning 0 lets a step go on, returning an errno value makes it fail, and counting the calls in
 * a clean run gives the bounds for the loops that break a save at each step in turn. The later
 * cases go through the command registry, where the folder comes from the shared app state, so that
 * state has to be filled before a command is called. The umask and the environment variable belong
 * to the whole process and are changed just for a scope.
 */
#include "ui/desktop/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/json/reader.h"
#include "core/platform/test_folders.h"
#include "core/platform/test_mounts.h"
#include "core/platform/write_steps.h"
#include "ui/desktop/commands.h"
#include "ui/desktop/test_support.h"

namespace kiv::desktop {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::FakeApp;
using testing::ReplyWaiter;
using testing::ScopedVariable;
using testing::ScratchFolder;
using testing::write_file;

// Opened in binary so that byte counts and comparisons hold. A file that cannot be opened gives an
// empty string, not an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Two ways to stop a save, with different promises: after a kill the old key or the new one may
// load, since the last rename may already be done, while a save that reports a full disk must
// leave exactly the old key.
TEST(SettingsFile, AKillOrAFullDiskWhileSavingLeavesTheOldKeyOrTheNew) {
    ScratchFolder temp;
    const auto folder = temp.path() / "com.kiv.app";
    // Throws when the folder is missing. Before a first save it has been removed, so the checks
    // below also need the save to create it before its first hooked step.
    const auto names = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder))
            found.push_back(entry.path().filename().string());
        // The order of directory entries is unspecified, so the list is sorted before use.
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::vector<std::string> saved_files = {"settings.json", "settings.key"};
    // First saves, when the key file is made too, and later ones.
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "the first save" : "a later save");
        // Puts the folder back as it was before the save under test. It has to run before each
        // attempt, because an earlier attempt may have replaced the key. The ASSERT inside returns
        // from the lambda, not from the test.
        const auto prepare = [&] {
            fs::remove_all(folder);
            if (!first) {
                ASSERT_TRUE(save_app_settings(folder, model::AppSettings{"old key"}));
            }
        };
        // Nothing is saved before a first save, so the old state is no key at all, which is not
        // the same as an empty one.
        const std::optional<std::string> old_key =
            first ? std::nullopt : std::optional<std::string>("old key");
        prepare();
        // A clean run counts the steps and the writes among them. The counts differ between a
        // first and a later save where the key file has to be made, so they are taken anew for
        // each.
        int steps = 0;
        int writes = 0;
        ASSERT_TRUE(save_app_settings(folder, model::AppSettings{"new key"}, [&](platform::WriteStep step) {
            ++steps;
            // Adds 1 for a write and 0 for another kind of step.
            writes += step == platform::WriteStep::Write;
            return 0;
        }));
        // With no writes counted, the loop over full disks would run zero times and pass without
        // checking anything.
        ASSERT_GT(writes, 0);

        platform::test_folders::kill_before_each_step(
            steps, prepare,
            [&](const platform::WriteStepHook& hook) {
                (void)save_app_settings(folder, model::AppSettings{"new key"}, hook);
            },
            [&] {
                // An absent key equals an old_key of none, so on a first save the accepted results
                // are no key and the new one.
                const auto key = load_app_settings(folder).curseforge_api_key;
                EXPECT_TRUE(key == old_key || key == "new key") << key.value_or("<none>");
                // One of the two names may be missing, as when a first save is killed after the
                // key file is in place but before settings.json is. A temporary name is not
                // accepted.
                for (const std::string& name : names())
                    EXPECT_TRUE(name == "settings.json" || name == "settings.key") << name;
            });
        // Counts from 1 to match the pre-incremented counter in the hook.
        for (int failing = 1; failing <= writes; ++failing) {
            SCOPED_TRACE("disk full at write " + std::to_string(failing));
            prepare();
            int write = 0;
            const auto full =
                save_app_settings(folder, model::AppSettings{"new key"}, [&](platform::WriteStep step) {
                    // The counter moves on write steps alone, as && skips the increment for
                    // others. With failing at 2, the first write gives 1 and goes on, and the
                    // second gives 2 and gets ENOSPC.
                    return step == platform::WriteStep::Write && ++write == failing ? ENOSPC : 0;
                });
            ASSERT_TRUE(full.is_error());
            const std::string text = full.error().display();
            // The failing write may belong to either file, so both texts are accepted. They carry
            // the final name, not the temporary one that was being written.
            EXPECT_TRUE(text == "Could not write " + (folder / "settings.key").string() +
                                    ": No space left on device (os error 28)" ||
                        text == "Could not write " + (folder / "settings.json").string() +
                                    ": No space left on device (os error 28)")
                << text;
            // Stricter than after a kill: a save that returned an error must not have put the new
            // key in place.
            EXPECT_EQ(load_app_settings(folder).curseforge_api_key, old_key);
            for (const std::string& name : names())
                EXPECT_TRUE(name == "settings.json" || name == "settings.key") << name;
        }
    }
}

// Whatever step of a save a full disk stops, the text names the file or folder.
TEST(SettingsFile, EveryErrorOfAFullDiskNamesTheFileOrFolder) {
    ScratchFolder temp;
    const auto folder = temp.path() / "com.kiv.app";
    // A first save also creates the key file, so it can fail at steps that a later save does not
    // have.
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "the first save" : "a later save");
        const auto prepare = [&] {
            fs::remove_all(folder);
            if (!first) {
                ASSERT_TRUE(save_app_settings(folder, model::AppSettings{"old key"}));
            }
        };
        prepare();
        int steps = 0;
        // The comma operator counts the step and then returns 0, so nothing fails in this run.
        // Unlike the test above, it counts steps of every kind, so renames and the like are made
        // to fail too.
        ASSERT_TRUE(save_app_settings(folder, model::AppSettings{"new key"},
                                      [&](platform::WriteStep) { return ++steps, 0; }));
        for (int failing = 1; failing <= steps; ++failing) {
            SCOPED_TRACE("disk full at step " + std::to_string(failing) + " of " + std::to_string(steps));
            prepare();
            int step = 0;
            const auto full =
                save_app_settings(folder, model::AppSettings{"new key"},
                                  [&](platform::WriteStep) { return ++step == failing ? ENOSPC : 0; });
            ASSERT_TRUE(full.is_error());
            // The slash after the folder means that a path inside it must follow, so a text naming
            // just the folder would not pass.
            EXPECT_TRUE(full.error().display().starts_with("Could not write " + folder.string() + "/"))
                << full.error().display();
        }
    }
}

TEST(SettingsFile, SavedKeysAreSealedAndReadBack) {
    // No key and an empty key are separate values: the first leaves the member out, the second is
    // sealed like another key. The rest cover blanks, which must not be trimmed, and characters
    // that JSON has to escape.
    const std::optional<std::string> keys[] = {
        std::nullopt,
        std::string("$2a$10$abcdefghijklmnopqrstuv"),
        std::string("  key with blanks\t"),
        std::string(""),
        std::string("quote \" backslash \\ line\nbreak \u00e9\u4e2d"),
    };
    for (const auto& key : keys) {
        SCOPED_TRACE(key.value_or("<none>"));
        ScratchFolder temp;
        // Neither of the two levels exists yet, so the save must create the parent folder as well.
        const auto folder = temp.path() / "user" / "com.kiv.app";
        ASSERT_TRUE(save_app_settings(folder, model::AppSettings{key}).has_value());
        const auto file = read_text(folder / "settings.json");
        if (!key) {
            EXPECT_EQ(file, "{}");
        } else {
            // Three lines, no final line break, and the key nowhere in the clear.
            const std::string start = "{\n  \"curseforge_api_key\": \"" + std::string(sealed_key_marker);
            // Compares just the beginning, because the sealed text after the marker differs with
            // each save.
            EXPECT_EQ(file.substr(0, start.size()), start);
            EXPECT_TRUE(file.ends_with("\"\n}"));
            EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
            // Searching for an empty string succeeds at position 0, so the check would fail for
            // the empty key.
            if (!key->empty()) {
                EXPECT_EQ(file.find(*key), std::string::npos);
            }
            // Looks for a piece of the first key, to catch a text that holds part of it in the
            // clear. For the other keys it holds anyway.
            EXPECT_EQ(file.find("abcdefghijklmnop"), std::string::npos);
        }
        // Comparing optionals keeps none and the empty string apart, so an empty key that came
        // back as none would fail here.
        EXPECT_EQ(load_app_settings(folder).curseforge_api_key, key);
    }
}

// The key file must outlive a save: a new one would make texts sealed under the former one
// impossible to open.
TEST(SettingsFile, TheKeyFileIsPrivateAndKeptAcrossSaves) {
    ScratchFolder temp;
    ASSERT_TRUE(save_app_settings(temp.path(), model::AppSettings{"first"}).has_value());
    const auto key_file = temp.path() / settings_key_file_name;
    struct stat status {};
    ASSERT_EQ(::stat(key_file.c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // 32 bytes are 256 bits, the key length of AES-256.
    EXPECT_EQ(status.st_size, 32);
    // Both files are read before the second save of the same key, which should keep the first and
    // change the second.
    const auto key_bytes = read_text(key_file);
    const auto first_file = read_text(temp.path() / "settings.json");

    ASSERT_TRUE(save_app_settings(temp.path(), model::AppSettings{"first"}).has_value());
    EXPECT_EQ(read_text(key_file), key_bytes);
    // A fresh nonce each time: the same key never seals to the same text.
    EXPECT_NE(read_text(temp.path() / "settings.json"), first_file);
    EXPECT_EQ(load_app_settings(temp.path()).curseforge_api_key, "first");
    // No temporary key files are left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp.path()))
        ++entries;
    // settings.json and settings.key.
    EXPECT_EQ(entries, 2u);
}

// Keeps the set-id and sticky bits too, so an unexpected one shows in a comparison. EXPECT is used
// because ASSERT cannot return from a function with a value. If stat fails, the zeroed struct
// gives mode 0.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

// settings.json may hold a plain key from an older file, so no one but the user may read it:
// a save creates it private whatever the process's file-creation mask, and a file that others
// may read is made private when it is read.
TEST(SettingsFile, TheSettingsFileIsTheUsersAlone) {
    // Under this mask a file created with 0666 would come out as 0644, so a result of 0600 shows
    // that the save asks for the private mode itself. The mask is process-wide, hence the
    // restoring call after the block.
    const mode_t previous_mask = ::umask(022);
    {
        ScratchFolder temp;
        ASSERT_TRUE(save_app_settings(temp.path(), model::AppSettings{"key"}).has_value());
        EXPECT_EQ(mode_of(temp.path() / "settings.json"), 0600u);
        // The second save replaces the file, so the new one has to be private as well, even with
        // no key in it.
        ASSERT_TRUE(save_app_settings(temp.path(), model::AppSettings{}).has_value());
        EXPECT_EQ(mode_of(temp.path() / "settings.json"), 0600u);
    }
    ::umask(previous_mask);

    struct Case {
        std::string_view name;
        mode_t before;
        mode_t after;
    };
    // In each case the bits of group and others go and the user's own stay: 0640 becomes 0600, and
    // 0400 stays 0400 rather than gaining write permission.
    const Case cases[] = {
        {"readable by everyone", 0644, 0600},
        {"readable by the group", 0640, 0600},
        {"writable by others", 0602, 0600},
        {"already private", 0600, 0600},
        {"read-only for the user stays so", 0400, 0400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder temp;
        const fs::path file = temp.path() / "settings.json";
        write_file(file, R"({"curseforge_api_key": "plain-old-key"})");
        // Set after writing, because the mode at creation depends on the umask and a file at 0400
        // could not normally be opened for writing.
        ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
        // Open permissions do not make the key unreadable: it is returned, and this same load
        // tightens the mode that the next line checks.
        EXPECT_EQ(load_app_settings(temp.path()).curseforge_api_key, "plain-old-key");
        EXPECT_EQ(mode_of(file), c.after);
    }
}

// A file that breaks a rule gives no key at all, never the part read so far.
TEST(SettingsFile, ReadsHandWrittenFilesByTheReaderRules) {
    struct Case {
        std::string_view name;
        std::optional<std::string> content; // none: no file at all
        std::optional<std::string> expected_key;
    };
    // The record may be an object, where unknown members are skipped, or an array that holds the
    // key by position. A repeated member or a second array element refuses the whole record. The
    // damaged sealed text has four Base64 characters, so at most 3 bytes, where a nonce and a tag
    // alone take 12 + 16 = 28.
    const Case cases[] = {
        {"no file", std::nullopt, std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"a plain key, as unsealed files hold it", R"({"curseforge_api_key":"plain-key"})", "plain-key"},
        {"white space around the record", " \t\r\n{\"curseforge_api_key\": \"k\"}\n ", "k"},
        {"null and another member", R"({"curseforge_api_key":null,"theme":"dark"})", std::nullopt},
        {"another member beside a key", R"({"other":[1,{"a":2}],"curseforge_api_key":"k"})", "k"},
        {"a byte-order mark", "\xEF\xBB\xBF{\"curseforge_api_key\":\"k\"}", std::nullopt},
        {"the member twice", R"({"curseforge_api_key":"a","curseforge_api_key":"b"})", std::nullopt},
        {"an array of one key", R"(["k"])", "k"},
        {"an array of null", R"([null])", std::nullopt},
        {"an empty array", "[]", std::nullopt},
        {"an array of two keys", R"(["a","b"])", std::nullopt},
        {"a number as the key", R"({"curseforge_api_key":5})", std::nullopt},
        {"text after the record", R"({"curseforge_api_key":"k"} x)", std::nullopt},
        {"two records", R"({"curseforge_api_key":"k"}{})", std::nullopt},
        {"not JSON", "curseforge_api_key=k", std::nullopt},
        {"cut short", R"({"curseforge_api_key":"k)", std::nullopt},
        {"not UTF-8", "{\"curseforge_api_key\":\"k\xFF\"}", std::nullopt},
        {"a string", R"("k")", std::nullopt},
        {"a damaged sealed key", R"({"curseforge_api_key":"kiv-sealed:v1:AAAA"})", std::nullopt},
        {"a sealed key that is not base64", R"({"curseforge_api_key":"kiv-sealed:v1:#$%^"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder temp;
        // A key file exists, so a damaged sealed text fails on its own account.
        ASSERT_TRUE(save_app_settings(temp.path(), model::AppSettings{"unused"}).has_value());
        // Removes the settings but leaves settings.key, so the case with no content really has no
        // file.
        fs::remove(temp.path() / "settings.json");
        if (c.content)
            write_file(temp.path() / "settings.json", *c.content);
        EXPECT_EQ(load_app_settings(temp.path()).curseforge_api_key, c.expected_key);
    }
}

// Each case saves one key, changes a single thing on disk and loads again. A key that cannot be
// opened must come back as none, not as the sealed text or as damaged plain text.
TEST(SettingsFile, ASealedKeyOpensOnlyWithItsOwnKeyFile) {
    struct Case {
        std::string_view name;
        // A plain function pointer, so the lambdas in the table cannot capture and get the folder
        // as an argument.
        void (*change)(const fs::path& folder);
        std::optional<std::string> expected_key;
    };
    const Case cases[] = {
        {"unchanged", [](const fs::path&) {}, "secret"},
        {"a folder named settings.json",
         [](const fs::path& folder) {
             // The file must go first, as a folder cannot be created under a name that is taken.
             fs::remove(folder / "settings.json");
             fs::create_directory(folder / "settings.json");
         },
         std::nullopt},
        // What a file copied from another account meets: a key file of its own.
        {"another account's key file",
         [](const fs::path& folder) {
             // The sealed text is kept in memory because the save below overwrites settings.json.
             // That save makes a new key file, after which the old text is put back beside a key
             // that did not seal it.
             const auto settings = read_text(folder / "settings.json");
             fs::remove(folder / settings_key_file_name);
             ASSERT_TRUE(save_app_settings(folder, model::AppSettings{"other"}).has_value());
             write_file(folder / "settings.json", settings);
         },
         std::nullopt},
        {"no key file", [](const fs::path& folder) { fs::remove(folder / settings_key_file_name); },
         std::nullopt},
        {"a key file others may read",
         [](const fs::path& folder) {
             // Takes the key file from 0600 to 0640. Its bytes are unchanged, so it is refused for
             // its mode alone.
             fs::permissions(folder / settings_key_file_name, fs::perms::group_read, fs::perm_options::add);
         },
         std::nullopt},
        {"a key file cut short",
         [](const fs::path& folder) { fs::resize_file(folder / settings_key_file_name, 31); }, std::nullopt},
        {"a key file that is a link",
         [](const fs::path& folder) {
             // The link leads to the same bytes, so the refusal comes from the link itself and not
             // from a wrong key.
             fs::rename(folder / settings_key_file_name, folder / "moved.key");
             fs::create_symlink(folder / "moved.key", folder / settings_key_file_name);
         },
         std::nullopt},
        {"one character of the sealed text changed",
         [](const fs::path& folder) {
             auto settings = read_text(folder / "settings.json");
             // Each Base64 character carries 6 bits, so character 20 starts at bit 120, in byte
             // 15. The nonce takes bytes 0 to 11 and the six letters of the saved key take 12 to
             // 17, so the change falls in the cipher text.
             const auto at = settings.find(sealed_key_marker) + sealed_key_marker.size() + 20;
             // Always a real change that is still valid Base64: an A becomes B, anything else
             // becomes A. The text therefore fails on authentication, not on decoding.
             settings[at] = settings[at] == 'A' ? 'B' : 'A';
             write_file(folder / "settings.json", settings);
         },
         std::nullopt},
        // The sealed bytes are nonce (12), cipher text and tag (16), in Base64 after the marker.
        {"one character of the nonce changed",
         [](const fs::path& folder) {
             auto settings = read_text(folder / "settings.json");
             // Character 2 covers bits 12 to 17, within bytes 1 and 2 of the nonce.
             const auto at = settings.find(sealed_key_marker) + sealed_key_marker.size() + 2;
             settings[at] = settings[at] == 'A' ? 'B' : 'A';
             write_file(folder / "settings.json", settings);
         },
         std::nullopt},
        {"one character of the tag changed",
         [](const fs::path& folder) {
             auto settings = read_text(folder / "settings.json");
             // The sealed bytes number 12 + 6 + 16 = 34, which make 48 characters with padding.
             // Six before the closing quote is character 42, in bytes 31 and 32, and the tag takes
             // bytes 18 to 33.
             const auto at = settings.rfind('"') - 6; // inside the last Base64 groups, before padding
             settings[at] = settings[at] == 'A' ? 'B' : 'A';
             write_file(folder / "settings.json", settings);
         },
         std::nullopt},
        {"the tag cut off",
         [](const fs::path& folder) {
             auto settings = read_text(folder / "settings.json");
             // The last quote in the file closes the sealed text. Of its 48 characters 24 remain,
             // holding 18 bytes, fewer than the 28 that a nonce and a tag need.
             const auto end = settings.rfind('"');
             settings.erase(end - 24, 24); // the last six Base64 groups: the tag and the end before it
             write_file(folder / "settings.json", settings);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder temp;
        // The offsets in the table count on this key being six bytes long.
        ASSERT_TRUE(save_app_settings(temp.path(), model::AppSettings{"secret"}).has_value());
        c.change(temp.path());
        EXPECT_EQ(load_app_settings(temp.path()).curseforge_api_key, c.expected_key);
    }
}

// On the real file systems of sticks and shares (see core/test_support/mounts.h): no hard links for
// the key file to take its name by, no rename flags, no unnamed files, and every file shown with the
// mount's mode (0755 for a file made 0600), which the user's own key file is not refused for. A save
// killed at any step leaves the old settings or the new ones, and what it left beside them goes with
// the next save; a full disk leaves the old ones.
class SettingsOnMounts : public platform::test_mounts::OnEachMount {};
KIV_ON_EACH_JOB_MOUNT(SettingsOnMounts);

// The parts build on each other in one folder: two plain saves leave "again" as the key, each
// killed save starts from that, and the full disk must leave it standing.
TEST_P(SettingsOnMounts, KeysAreSavedAndReadBackAndAKilledSaveLeavesNothingForGood) {
    const auto folder = m_root / "com.kiv.app";
    fs::create_directories(folder);
    const auto names = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::vector<std::string> saved_files = {"settings.json", "settings.key"};
    const auto saved = save_app_settings(folder, model::AppSettings{"secret"});
    // The error text is evaluated just when the check fails, so reading error() here does not
    // touch a successful result.
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(load_app_settings(folder).curseforge_api_key, "secret");
    const auto again = save_app_settings(folder, model::AppSettings{"again"});
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(load_app_settings(folder).curseforge_api_key, "again");
    EXPECT_EQ(names(), saved_files);

    // Counted with the key file already there, as it is for the killed saves below.
    int steps = 0;
    ASSERT_TRUE(save_app_settings(folder, model::AppSettings{"again"},
                                  [&](platform::WriteStep) { return ++steps, 0; }));
    // Nothing is prepared between the kills. The check after each one saves "again", which sets
    // the start for the next.
    platform::test_folders::kill_before_each_step(
        steps, [] {},
        [&](const platform::WriteStepHook& hook) {
            (void)save_app_settings(folder, model::AppSettings{"killed"}, hook);
        },
        [&] {
            const auto key = load_app_settings(folder).curseforge_api_key;
            EXPECT_TRUE(key == "again" || key == "killed") << key.value_or("<none>");
            // Leftovers are allowed until this point, unlike in the scratch folder test, so the
            // names are compared after this save. It has to succeed with whatever the killed one
            // left behind.
            const auto next = save_app_settings(folder, model::AppSettings{"again"});
            ASSERT_TRUE(next) << next.error().display();
            EXPECT_EQ(names(), saved_files);
        });

    // Takes up the space for real instead of failing a step through the hook.
    ASSERT_TRUE(m_mount->fill());
    const auto full = save_app_settings(folder, model::AppSettings{"full"});
    // Runs before the checks, since an ASSERT that fails would leave the test with the mount still
    // full.
    m_mount->empty();
    ASSERT_TRUE(full.is_error());
    EXPECT_TRUE(full.error().display().ends_with("No space left on device (os error 28)"))
        << full.error().display();
    EXPECT_EQ(load_app_settings(folder).curseforge_api_key, "again");
    // No further save comes in between, so the failed one must have removed its own temporary
    // files.
    EXPECT_EQ(names(), saved_files);
}

// Loading with a key file cut short gives no key, but saving must not stay stuck on it. The new
// key is known in full and the old sealed text is replaced, so a fresh key file can take over.
TEST(SettingsFile, AnUnusableKeyFileIsReplacedOnTheNextSave) {
    ScratchFolder temp;
    ASSERT_TRUE(save_app_settings(temp.path(), model::AppSettings{"old"}).has_value());
    fs::resize_file(temp.path() / settings_key_file_name, 3);
    ASSERT_TRUE(save_app_settings(temp.path(), model::AppSettings{"new"}).has_value());
    EXPECT_EQ(fs::file_size(temp.path() / settings_key_file_name), 32u);
    EXPECT_EQ(load_app_settings(temp.path()).curseforge_api_key, "new");
}

// Blankness decides which source wins but never alters the value: a key with blanks around it is
// returned with them.
TEST(CurseForgeKey, SavedKeyWinsUnlessBlankThenTheVariable) {
    struct Case {
        std::string_view name;
        std::optional<std::string> saved;
        std::optional<std::string> variable;
        std::optional<std::string> expected;
    };
    // Blank includes Unicode spaces such as U+00A0 and U+3000, for the saved key and the variable
    // alike. If the variable is blank or not UTF-8 there is nothing further to fall back on, and
    // the result is none.
    const Case cases[] = {
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"saved only", "saved", std::nullopt, "saved"},
        {"saved wins over the variable", "saved", "from-env", "saved"},
        {"saved with blanks is kept as stored", "  saved \t", "from-env", "  saved \t"},
        {"saved made of spaces gives way", "   ", "from-env", "from-env"},
        {"saved empty gives way", "", "from-env", "from-env"},
        {"saved of Unicode spaces gives way", "\u00a0\u2003\u3000", "from-env", "from-env"},
        {"the variable untrimmed", std::nullopt, " from-env\n", " from-env\n"},
        {"a variable of white space", std::nullopt, " \t\n", std::nullopt},
        {"an empty variable", std::nullopt, "", std::nullopt},
        {"a variable of no-break spaces", "  ", "\u00a0\u2028", std::nullopt},
        {"a variable that is not UTF-8", std::nullopt, "key\xFF", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder temp;
        // Without a saved key no file is written, so these cases also cover a missing
        // settings.json.
        if (c.saved) {
            ASSERT_TRUE(save_app_settings(temp.path(), model::AppSettings{c.saved}).has_value());
        }
        // Has to be in place before the lookup and stay alive during it, because the environment
        // is read at that call.
        const ScopedVariable variable(curseforge_key_variable, c.variable);
        EXPECT_EQ(resolve_curseforge_api_key(temp.path()), c.expected);
    }
}

// The text breaks off inside the key. It counts as no saved key, so "half" is not returned and the
// variable gets its turn.
TEST(CurseForgeKey, ADamagedFileLeavesTheVariable) {
    ScratchFolder temp;
    write_file(temp.path() / "settings.json", R"({"curseforge_api_key":"half)");
    const ScopedVariable variable(curseforge_key_variable, "from-env");
    EXPECT_EQ(resolve_curseforge_api_key(temp.path()), "from-env");
}

// Runs a command and returns its reply. The arguments must be valid JSON, since the parsed value
// is taken without a check. A missing reply becomes a failure with its own text, so the caller's
// comparison fails with something readable.
Reply call_inline(FakeApp& app, std::string_view command, std::string_view args) {
    ReplyWaiter waiter;
    EXPECT_TRUE(
        invoke_handler(app.handle(), command, json::parse_json_value(args).value(), waiter.channel()));
    // Inline commands settle before invoke_handler returns.
    EXPECT_EQ(waiter.count(), 1u);
    return waiter.wait().value_or(Reply::failure("<no reply>"));
}

// Each case reads, saves and reads again, so a refused save is seen both in its reply and in what
// the next read returns.
TEST(SettingsCommands, SaveThenGetThroughTheRegistry) {
    struct Case {
        std::string_view name;
        std::string_view args;
        std::string_view save_reply;
        std::string_view get_reply; // after the save
    };
    // A missing or null key leaves the member out of the reply instead of showing null. For arrays
    // the element is checked before the length: [5,"b"] is refused for the integer, ["a","b"] for
    // having two elements.
    const Case cases[] = {
        {"a key", R"({"settings":{"curseforge_api_key":"k\"1"}})", "ok null",
         R"(ok {"curseforge_api_key":"k\"1"})"},
        {"a key with control characters", R"({"settings":{"curseforge_api_key":"a\nb\u001f"}})", "ok null",
         R"(ok {"curseforge_api_key":"a\nb\u001f"})"},
        {"no key", R"({"settings":{}})", "ok null", "ok {}"},
        {"a null key", R"({"settings":{"curseforge_api_key":null,"extra":1}})", "ok null", "ok {}"},
        {"the array form", R"({"settings":["k"]})", "ok null", R"(ok {"curseforge_api_key":"k"})"},
        {"an empty array", R"({"settings":[]})", "ok null", "ok {}"},
        {"no settings", "{}",
         "error invalid args `settings` for command `save_app_settings_cmd`: command save_app_settings_cmd "
         "missing "
         "required key settings",
         "ok {}"},
        {"settings null", R"({"settings":null})",
         "error invalid args `settings` for command `save_app_settings_cmd`: invalid type: null, expected "
         "struct "
         "AppSettings",
         "ok {}"},
        // A string is described without its content: it may well be the key itself.
        {"settings a string", R"({"settings":"k"})",
         "error invalid args `settings` for command `save_app_settings_cmd`: invalid type: string, "
         "expected "
         "struct AppSettings",
         "ok {}"},
        {"a key of the wrong type", R"({"settings":{"curseforge_api_key":1}})",
         "error invalid args `settings` for command `save_app_settings_cmd`: invalid type: integer `1`, "
         "expected a "
         "string",
         "ok {}"},
        {"a longer array whose key has the wrong type", R"({"settings":[5,"b"]})",
         "error invalid args `settings` for command `save_app_settings_cmd`: invalid type: integer `5`, "
         "expected a string",
         "ok {}"},
        {"a longer array", R"({"settings":["a","b"]})",
         "error invalid args `settings` for command `save_app_settings_cmd`: invalid length 2, expected "
         "fewer "
         "elements in array",
         "ok {}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder temp;
        FakeApp app;
        (void)app.state.hold([&](AppPaths& paths) { paths.app_data_dir = temp.path() / "com.kiv.app"; });
        // The folder does not exist yet, and reading must give the defaults rather than an error.
        EXPECT_EQ(describe(call_inline(app, "get_app_settings_cmd", "{}")), "ok {}");
        EXPECT_EQ(describe(call_inline(app, "save_app_settings_cmd", c.args)), c.save_reply);
        EXPECT_EQ(describe(call_inline(app, "get_app_settings_cmd", "{}")), c.get_reply);
        if (c.save_reply != "ok null") {
            // Also shows that the two reads around the save did not create the folder.
            EXPECT_FALSE(fs::exists(temp.path() / "com.kiv.app")) << "a refused save writes nothing";
        }
    }
}

TEST(SettingsCommands, ARefusedSaveNeverShowsTheKey) {
    // The page may send the key in a wrong shape; the refusal is shown to the user and printed
    // by the command-line runner, so it names the shape, never the text.
    const std::string secret = "cf-secret-9f3a71";
    // Puts the key at each depth where a type or length check can refuse it: in place of the
    // record, in an array too long, and as a list or object where a string belongs.
    const std::string shapes[] = {
        "\"" + secret + "\"",
        "[\"" + secret + "\",\"x\"]",
        "[[\"" + secret + "\"]]",
        "[{\"curseforge_api_key\":\"" + secret + "\"}]",
        "{\"curseforge_api_key\":[\"" + secret + "\"]}",
        "{\"curseforge_api_key\":{\"key\":\"" + secret + "\"}}",
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape);
        ScratchFolder temp;
        FakeApp app;
        (void)app.state.hold([&](AppPaths& paths) { paths.app_data_dir = temp.path() / "com.kiv.app"; });
        const auto reply = call_inline(app, "save_app_settings_cmd", "{\"settings\":" + shape + "}");
        EXPECT_EQ(reply.kind, Reply::Kind::Failure);
        EXPECT_TRUE(reply.text.starts_with("invalid args `settings` for command `save_app_settings_cmd`: "))
            << reply.text;
        // Searching for the end of the key alone also catches a text that quotes it in part.
        EXPECT_EQ(reply.text.find("9f3a71"), std::string::npos) << reply.text;
        // The arguments are refused before the folder is created.
        EXPECT_FALSE(fs::exists(temp.path() / "com.kiv.app"));
    }
}

// Saving reports a folder it cannot use, while reading falls back to the defaults. A state that
// cannot be read is an error for both.
TEST(SettingsCommands, FailuresOfTheStateAndTheFolder) {
    ScratchFolder temp;
    write_file(temp.path() / "taken", "a file where the folder should be");
    {
        SCOPED_TRACE("the per-user folder is a file");
        FakeApp app;
        (void)app.state.hold([&](AppPaths& paths) { paths.app_data_dir = temp.path() / "taken"; });
        // The system's error 20 is ENOTDIR, passed on with the path that could not be created.
        EXPECT_EQ(
            describe(call_inline(app, "save_app_settings_cmd", R"({"settings":{"curseforge_api_key":"k"}})")),
            "error Could not create " + (temp.path() / "taken").string() + ": Not a directory (os error 20)");
        // The failed save must not remove or overwrite what stands in the folder's place.
        EXPECT_EQ(read_text(temp.path() / "taken"), "a file where the folder should be");
        EXPECT_EQ(describe(call_inline(app, "get_app_settings_cmd", "{}")), "ok {}");
    }
    {
        // Here the obstacle is the parent, yet the text names the full folder that was asked for.
        // The settings hold no key, so the folder is needed even for an empty record.
        SCOPED_TRACE("below a file");
        FakeApp app;
        (void)app.state.hold(
            [&](AppPaths& paths) { paths.app_data_dir = temp.path() / "taken" / "com.kiv.app"; });
        EXPECT_EQ(describe(call_inline(app, "save_app_settings_cmd", R"({"settings":{}})")),
                  "error Could not create " + (temp.path() / "taken" / "com.kiv.app").string() +
                      ": Not a directory (os error 20)");
    }
    {
        SCOPED_TRACE("a poisoned state");
        FakeApp app;
        (void)app.state.hold([&](AppPaths& paths) { paths.app_data_dir = temp.path() / "poisoned"; });
        // An exception that leaves the callback reaches the caller and also marks the state as
        // poisoned, which makes later uses fail. The path was set before this, so the errors below
        // do not come from a missing path.
        EXPECT_THROW((void)app.state.hold([](AppPaths&) { throw std::runtime_error("holder failed"); }),
                     std::runtime_error);
        EXPECT_EQ(describe(call_inline(app, "get_app_settings_cmd", "{}")),
                  "error poisoned lock: another task failed inside");
        EXPECT_EQ(describe(call_inline(app, "save_app_settings_cmd", R"({"settings":{}})")),
                  "error poisoned lock: another task failed inside");
        // A refused argument is reported before the state is read.
        EXPECT_EQ(describe(call_inline(app, "save_app_settings_cmd", "{}")),
                  "error invalid args `settings` for command `save_app_settings_cmd`: command "
                  "save_app_settings_cmd "
                  "missing required key settings");
        // Neither the save stopped by the state nor the one stopped by its arguments got as far as
        // creating the folder.
        EXPECT_FALSE(fs::exists(temp.path() / "poisoned"));
    }
}

} // namespace
} // namespace kiv::desktop
