/*
 * Checks how the data directory is chosen and how its list of client-only ids is read, using real
 * files in scratch folders. The candidates come from the process's environment and current folder,
 * so the tests set these through scoped helpers before they call find_data_dir. A folder qualifies
 * by holding rules/rules.json as a file, which is all that make_data_dir creates. Failures are
 * compared by their full message, and by kind where Other and Json have to be told apart.
 */
#include "core/rules/data_dir.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/rules/test_support.h"

namespace kiv::rules {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedCurrentFolder;
using test_support::ScopedEnv;
using test_support::ScratchFolder;
using test_support::write_file;

// A file at this path is enough to make the folder a candidate; no test here loads the rules, so
// "{}" serves as content.
void make_data_dir(const fs::path& folder) { write_file(folder / "rules" / "rules.json", "{}"); }

// The whole message of a search that ends without a folder, shared by the tests of the ancestor
// limit and of the file system root.
constexpr std::string_view not_found =
    "Could not find data directory. Set KIV_DATA or run from the KIV repo.";

TEST(DataDir, GivenFolderIsUsedAsGiven) {
    ScratchFolder scratch;
    const fs::path valid = scratch.path() / "valid";
    make_data_dir(valid);
    const fs::path rules_is_folder = scratch.path() / "folder-rules";
    // Something exists at the path of the file, but it is a folder, so a mere existence check
    // would accept it and fail this test.
    fs::create_directories(rules_is_folder / "rules" / "rules.json");
    ScopedEnv kiv_data("KIV_DATA", valid.c_str());

    auto found = find_data_dir(valid);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, valid);

    // No other candidate is tried, even though KIV_DATA is valid.
    for (const fs::path& refused : {rules_is_folder, scratch.path() / "missing"}) {
        SCOPED_TRACE(refused.string());
        auto failed = find_data_dir(refused);
        ASSERT_TRUE(failed.is_error());
        EXPECT_EQ(failed.error().kind(), CoreErrorKind::Other);
        EXPECT_EQ(failed.error().display(),
                  "Data directory " + refused.string() + " does not contain rules/rules.json");
    }
}

TEST(DataDir, SearchOrderWithoutGivenFolder) {
    ScratchFolder scratch;
    const fs::path first = scratch.path() / "first";
    const fs::path second = scratch.path() / "second";
    const fs::path empty = scratch.path() / "empty";
    const fs::path current = scratch.path() / "current";
    make_data_dir(first);
    make_data_dir(second);
    make_data_dir(current);
    fs::create_directories(empty);
    // Makes the last candidate valid as well, so a case that passes over both variables still ends
    // in a known folder.
    ScopedCurrentFolder in_current(current);

    struct Case {
        std::string_view name;
        const char* kiv_data;
        const char* ferrowick_data;
        fs::path expected;
    };
    // The expected current folder is asked for after the change above, because the system may
    // spell it differently from the scratch path, for instance when that runs through a symbolic
    // link. An empty KIV_DATA gives the relative path rules/rules.json, which exists in the
    // current folder, so the empty path is returned although FERROWICK_DATA is valid too.
    const Case cases[] = {
        {"KIV_DATA first", first.c_str(), second.c_str(), first},
        {"FERROWICK_DATA when KIV_DATA lacks rules", empty.c_str(), second.c_str(), second},
        {"FERROWICK_DATA when KIV_DATA unset", nullptr, second.c_str(), second},
        {"current folder when neither holds rules", empty.c_str(), empty.c_str(), fs::current_path()},
        {"invalid UTF-8 variable is passed over", "\xff\xfe", nullptr, fs::current_path()},
        {"empty KIV_DATA is the current folder as a relative path", "", second.c_str(), fs::path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv kiv_data("KIV_DATA", c.kiv_data);
        ScopedEnv ferrowick_data("FERROWICK_DATA", c.ferrowick_data);
        auto found = find_data_dir(std::nullopt);
        ASSERT_TRUE(found.has_value()) << found.error().display();
        EXPECT_EQ(*found, c.expected);
    }
}

TEST(DataDir, AncestorsUpToFiveLevels) {
    ScratchFolder scratch;
    const fs::path root = scratch.path() / "repo";
    make_data_dir(root);
    fs::path deep = root;
    // Each round goes one folder deeper. At level 5 the current folder is repo/d1/d2/d3/d4/d5 and
    // repo is its fifth ancestor, the last one tried; at level 6 the search stops at d1 and fails.
    for (int level = 1; level <= 6; ++level) {
        deep /= fmt::format("d{}", level);
        fs::create_directories(deep);
        SCOPED_TRACE(level);
        ScopedEnv kiv_data("KIV_DATA", nullptr);
        ScopedEnv ferrowick_data("FERROWICK_DATA", nullptr);
        ScopedCurrentFolder in_deep(deep);
        auto found = find_data_dir(std::nullopt);
        if (level <= 5) {
            ASSERT_TRUE(found.has_value()) << found.error().display();
            // Both sides are resolved first, since the search may name the same folder by another
            // path than the scratch folder does.
            EXPECT_EQ(fs::canonical(*found), fs::canonical(root));
        } else {
            ASSERT_TRUE(found.is_error());
            EXPECT_EQ(found.error().display(), not_found);
        }
    }
}

// The root has no parent to go on to, so the search must end there with the usual error. The test
// relies on the machine having no /rules/rules.json.
TEST(DataDir, FileSystemRootIsTestedAlone) {
    ScopedEnv kiv_data("KIV_DATA", nullptr);
    ScopedEnv ferrowick_data("FERROWICK_DATA", nullptr);
    ScopedCurrentFolder at_root("/");
    auto found = find_data_dir(std::nullopt);
    ASSERT_TRUE(found.is_error());
    EXPECT_EQ(found.error().display(), not_found);
}

TEST(DataDir, LoadClientModIds) {
    ScratchFolder scratch;
    const fs::path ids = scratch.path() / "data" / "client-mod-ids.json";

    // The unknown "comment" field is skipped with its nested value, the repeated "sodium"
    // collapses into one entry, and "Sodium" stays separate because ids are compared by case.
    write_file(ids, R"({"comment": {"any": [1, 2]}, "ids": ["sodium", "iris", "sodium", "Sodium"]})");
    auto loaded = load_client_mod_ids(scratch.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(*loaded, (ClientModIds{"sodium", "iris", "Sodium"}));

    struct Case {
        std::string_view name;
        std::string_view content;
        std::string_view message;
    };
    // The column is where the reader stood when it gave up: 11 is the closing brace of {"idz":
    // []}, by which time the field is known to be missing, and 15 is the 3 in {"ids": ["a", 3]}.
    const Case cases[] = {
        {"missing ids", R"({"idz": []})", "JSON error: missing field `ids` at line 1 column 11"},
        {"null ids", R"({"ids": null})",
         "JSON error: invalid type: null, expected a sequence at line 1 column 12"},
        {"number among ids", R"({"ids": ["a", 3]})",
         "JSON error: invalid type: integer `3`, expected a string at line 1 column 15"},
        {"not a record", "true",
         "JSON error: invalid type: boolean `true`, expected struct ClientModIdsFile at line 1 column 4"},
        {"empty array form", "[]",
         "JSON error: invalid length 0, expected struct ClientModIdsFile with 1 element at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(ids, c.content);
        auto failed = load_client_mod_ids(scratch.path());
        ASSERT_TRUE(failed.is_error());
        EXPECT_EQ(failed.error().kind(), CoreErrorKind::Json);
        EXPECT_EQ(failed.error().display(), c.message);
    }

    // A record may also be written as an array of its field values: the outer array is the record
    // and its single element is the list of ids. This is why "[]" above fails for its length and
    // not for its type.
    write_file(ids, R"([["a", "b"]])");
    auto array_form = load_client_mod_ids(scratch.path());
    ASSERT_TRUE(array_form.has_value()) << array_form.error().display();
    EXPECT_EQ(*array_form, (ClientModIds{"a", "b"}));
}

TEST(DataDir, UnreadableClientModIds) {
    ScratchFolder scratch;
    const fs::path ids = scratch.path() / "data" / "client-mod-ids.json";
    // Nothing has been written to the scratch folder yet, so even data/ is missing. A failed read
    // is of kind Other and names the path, unlike the Json errors of a malformed file.
    auto missing = load_client_mod_ids(scratch.path());
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().kind(), CoreErrorKind::Other);
    EXPECT_EQ(missing.error().display(),
              "Failed to read client mod db at " + ids.string() + ": No such file or directory (os error 2)");

    // A pipe in the file's place would block a plain read forever.
    fs::create_directories(ids.parent_path());
    // Opening a pipe for reading waits for a writer, and none ever comes here. The call has to
    // refuse the pipe by its file type, reported as an invalid argument, or the test would hang.
    ASSERT_EQ(::mkfifo(ids.c_str(), 0644), 0);
    auto pipe = load_client_mod_ids(scratch.path());
    ASSERT_TRUE(pipe.is_error());
    EXPECT_EQ(pipe.error().display(),
              "Failed to read client mod db at " + ids.string() + ": Invalid argument (os error 22)");
}

} // namespace
} // namespace kiv::rules
