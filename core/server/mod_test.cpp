/*
 * Runs one table of small instances through select_server_mods and compares file names on both
 * sides of the split. Each row builds its jars with jar(), and files() reduces either result list
 * to names, so a row checks membership and order together. The client-only id list is the same for
 * all rows and holds just sodium.
 */
#include "core/server/mod.h"

#include <gtest/gtest.h>

namespace kiv::server {
namespace {

// The defaults give a jar that is refused only for its id, so a row spells out just the properties
// it tests.
model::ModInfo jar(std::string file, std::string id, std::string version = "1.0.0", bool disabled = false,
                   model::ModEnvironment environment = model::ModEnvironment::Universal) {
    model::ModInfo mod;
    mod.file_name = std::move(file);
    mod.mod_id = std::move(id);
    mod.version = std::move(version);
    mod.disabled = disabled;
    mod.environment = environment;
    return mod;
}

std::vector<std::string> files(const std::vector<model::ModInfo>& mods) {
    std::vector<std::string> names;
    for (const auto& mod : mods)
        names.push_back(mod.file_name);
    return names;
}

// The included list holds pointers into the instance, so this must run while that instance is
// still alive.
std::vector<std::string> files(const std::vector<const model::ModInfo*>& mods) {
    std::vector<std::string> names;
    for (const model::ModInfo* mod : mods)
        names.push_back(mod->file_name);
    return names;
}

TEST(ServerMods, Selection) {
    using model::ModEnvironment;
    struct Case {
        std::string_view name;
        std::vector<model::ModInfo> mods;
        std::vector<std::string> included;
        std::vector<std::string> excluded;
    };
    // Order in the expected lists matters. In the three jars row 2.0 displaces 1.0, then 1.5 loses
    // to 2.0, giving 1.0.jar before 1.5.jar. In the last row late-client.jar comes first although
    // scanned last, since refusals are recorded before any versions are compared.
    const Case cases[] = {
        {"empty", {}, {}, {}},
        {"client-only by environment or list, even alone",
         {jar("env.jar", "env", "1", false, ModEnvironment::Client), jar("listed.jar", "sodium"),
          jar("lib.jar", "lib")},
         {"lib.jar"},
         {"env.jar", "listed.jar"}},
        {"newer wins in either order",
         {jar("old.jar", "m", "1.9.0"), jar("new.jar", "m", "1.10.0")},
         {"new.jar"},
         {"old.jar"}},
        {"newer wins, reversed",
         {jar("new.jar", "m", "1.10.0"), jar("old.jar", "m", "1.9.0")},
         {"new.jar"},
         {"old.jar"}},
        {"equal versions keep the first",
         {jar("a.jar", "m", "1.2"), jar("b.jar", "m", "1.2.0")},
         {"a.jar"},
         {"b.jar"}},
        {"identical unparseable texts keep the first",
         {jar("a.jar", "m", "beta"), jar("b.jar", "m", "beta")},
         {"a.jar"},
         {"b.jar"}},
        {"parsed beats unparsed",
         {jar("text.jar", "m", "zzz"), jar("num.jar", "m", "0.0.1")},
         {"num.jar"},
         {"text.jar"}},
        {"unparsed texts by bytes",
         {jar("alpha.jar", "m", "alpha"), jar("beta.jar", "m", "beta")},
         {"beta.jar"},
         {"alpha.jar"}},
        {"three jars",
         {jar("1.0.jar", "m", "1.0"), jar("2.0.jar", "m", "2.0"), jar("1.5.jar", "m", "1.5")},
         {"2.0.jar"},
         {"1.0.jar", "1.5.jar"}},
        {"disabled newer jar does not compete",
         {jar("on.jar", "m", "1.0"), jar("off.jar", "m", "9.0", true)},
         {"on.jar"},
         {"off.jar"}},
        {"unknown environment with known id is included",
         {jar("u.jar", "u", "1", false, ModEnvironment::Unknown)},
         {"u.jar"},
         {}},
        {"unknown id is excluded", {jar("x.jar", "unknown")}, {}, {"x.jar"}},
        {"first-pass exclusions come first",
         {jar("m1.jar", "m", "1.0"), jar("m2.jar", "m", "2.0"), jar("late-client.jar", "sodium")},
         {"m2.jar"},
         {"late-client.jar", "m1.jar"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A named instance is needed: the overload taking a temporary is deleted, and the included
        // pointers are read after the call returns.
        model::InstanceInfo instance;
        instance.mods = c.mods;
        const ServerModSelection selection = select_server_mods(instance, {"sodium"});
        EXPECT_EQ(files(selection.included), c.included);
        EXPECT_EQ(files(selection.excluded), c.excluded);
    }
}

} // namespace
} // namespace kiv::server
