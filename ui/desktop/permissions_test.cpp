/*
 * Checks the permission data and the decisions drawn from it against fixed counts and exact texts.
 * The first tests take the pipeline apart: the manifests as built, then the allow-list resolved
 * from them for window `main`. The later ones feed both into a CommandAuthority through one helper
 * and ask it about single calls and single URLs. The glob matcher is tested on its own in between,
 * since the window labels and the URL patterns are both written as globs. No state passes from one
 * test to the next.
 */
#include "ui/desktop/permissions.h"

#include <gtest/gtest.h>

#include <set>

namespace kiv::desktop {
namespace {

// Builds the authority from real manifests and the real capability, so the tests that use it cover
// the whole path from data to decision.
CommandAuthority make_authority() {
    auto manifests = build_module_manifests();
    // Resolving must come before the move below, because it reads the manifests that the authority
    // then takes over.
    auto resolved = resolve_main_window_capability(manifests);
    return CommandAuthority(std::move(manifests), std::move(resolved));
}

TEST(ModuleManifests, HoldTheTwelveModulesWithTheirCounts) {
    const auto manifests = build_module_manifests();
    std::vector<std::string> names;
    std::size_t commands = 0, entries = 0, allow = 0, deny = 0, members = 0;
    for (const auto& [name, manifest] : manifests) {
        names.push_back(name);
        // Asserted, not just expected, because the lines below dereference the optional group.
        ASSERT_TRUE(manifest.default_group.has_value()) << name;
        EXPECT_EQ(manifest.default_group->identifier, "default");
        EXPECT_TRUE(manifest.permission_groups.empty());
        members += manifest.default_group->members.size();
        // A fresh set for each module: a command name used by two modules counts twice in the
        // total, while one named by several permissions of the same module counts once.
        std::set<std::string> module_commands;
        for (const auto& [identifier, entry] : manifest.permissions) {
            EXPECT_EQ(identifier, entry.identifier);
            ++entries;
            if (identifier.starts_with("allow-"))
                ++allow;
            else if (identifier.starts_with("deny-"))
                ++deny;
            // Allowed and denied commands go into the same set, so an allow and deny pair for one
            // command adds one to the count, not two.
            module_commands.insert(entry.allowed_commands.begin(), entry.allowed_commands.end());
            module_commands.insert(entry.denied_commands.begin(), entry.denied_commands.end());
        }
        commands += module_commands.size();
    }
    // The map iterates in sorted key order, so this list must be sorted too: `core` comes before
    // the longer `core:app`, and `dialog` after all of the `core:` names.
    const std::vector<std::string> expected_names = {
        "core",           "core:app",  "core:event",   "core:image",  "core:menu", "core:path",
        "core:resources", "core:tray", "core:webview", "core:window", "dialog",    "opener"};
    EXPECT_EQ(names, expected_names);
    EXPECT_EQ(commands, 169u);
    // 343 is 172 + 171, so there is no entry whose identifier starts with neither `allow-` nor
    // `deny-`.
    EXPECT_EQ(entries, 343u);
    // This fits one allow entry for each of the 169 commands plus three more: `allow-ask` and
    // `allow-confirm`, which both name `message`, and `allow-default-urls`, which names no
    // command. The deny side has only the two dialog extras, hence 171.
    EXPECT_EQ(allow, 172u);
    EXPECT_EQ(deny, 171u);
    EXPECT_EQ(members, 107u);
}

TEST(ModuleManifests, SpecialEntriesOfDialogAndOpener) {
    const auto manifests = build_module_manifests();
    const auto& dialog = manifests.at("dialog").permissions;
    // Three identifiers share the one command `message`; `ask` and `confirm` are names of
    // permissions here, not of commands.
    for (const char* identifier : {"allow-ask", "allow-confirm", "allow-message"}) {
        SCOPED_TRACE(identifier);
        EXPECT_EQ(dialog.at(identifier).allowed_commands, std::vector<std::string>{"message"});
    }
    for (const char* identifier : {"deny-ask", "deny-confirm", "deny-message"}) {
        SCOPED_TRACE(identifier);
        EXPECT_EQ(dialog.at(identifier).denied_commands, std::vector<std::string>{"message"});
    }
    const auto& opener = manifests.at("opener");
    const auto& urls = opener.permissions.at("allow-default-urls");
    // This permission grants no command, only URL patterns. Resolving puts them into the global
    // scope of `opener`, where the allow-list test finds them again.
    EXPECT_TRUE(urls.allowed_commands.empty());
    ASSERT_TRUE(urls.allowed_scope.has_value());
    ASSERT_EQ(urls.allowed_scope->size(), 4u);
    EXPECT_EQ((*urls.allowed_scope)[0].url, "mailto:*");
    EXPECT_EQ((*urls.allowed_scope)[3].url, "https://*");
    EXPECT_EQ(opener.default_group->members,
              (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
    // Members of the `core` group are default groups of other modules, written with the module's
    // name in front, whereas the members of `opener` above are bare identifiers of its own
    // permissions.
    EXPECT_EQ(manifests.at("core").default_group->members.front(), "core:path:default");
    // The same identifier means different things in different modules.
    for (const char* module : {"core:image", "core:menu", "core:tray"})
        EXPECT_TRUE(manifests.at(module).permissions.contains("allow-new")) << module;
}

TEST(ResolvedPermissions, MainWindowAllowList) {
    const auto manifests = build_module_manifests();
    const auto resolved = resolve_main_window_capability(manifests);
    std::size_t entries = 0;
    // Each key maps to a list, with an entry for every grant that reaches the command, so keys and
    // entries are counted apart.
    for (const auto& [key, list] : resolved.allowed_commands) {
        EXPECT_TRUE(key.starts_with("plugin:")) << key;
        entries += list.size();
        for (const auto& entry : list) {
            EXPECT_EQ(entry.context.kind, PageKind::Local);
            EXPECT_EQ(entry.window_patterns, std::vector<std::string>{"main"});
            EXPECT_TRUE(entry.webview_patterns.empty());
            // No entry points to a scope of its own, which agrees with the empty `command_scopes`
            // below: the URL limits apply to the module as a whole.
            EXPECT_FALSE(entry.scope_id.has_value());
        }
    }
    EXPECT_EQ(resolved.allowed_commands.size(), 97u);
    // Four more than the 97 keys, all from `dialog`: `message` has three entries, thus two extra,
    // and `open` and `save` have two each, thus one extra apiece.
    EXPECT_EQ(entries, 101u);
    EXPECT_EQ(resolved.allowed_commands.at("plugin:dialog|message").size(), 3u);
    EXPECT_EQ(resolved.allowed_commands.at("plugin:dialog|open").size(), 2u);
    EXPECT_EQ(resolved.allowed_commands.at("plugin:dialog|save").size(), 2u);
    // The manifests do define deny entries, but the capability of `main` takes in none of them.
    EXPECT_TRUE(resolved.denied_commands.empty());
    EXPECT_TRUE(resolved.command_scopes.empty());
    ASSERT_EQ(resolved.global_scopes.size(), 1u);
    const auto& opener = resolved.global_scopes.at("opener");
    ASSERT_EQ(opener.allowed.size(), 4u);
    EXPECT_EQ(opener.allowed[1].url, "tel:*");
    EXPECT_TRUE(opener.denied.empty());
    EXPECT_FALSE(resolved.has_app_manifest);

    // These numbers add up to the 97 keys above. Names stand without `core:`, as in the command
    // keys, and comparing whole maps also catches a module that should not be there.
    const std::map<std::string, std::size_t> per_module_expected = {
        {"app", 8},  {"dialog", 3},    {"event", 4}, {"image", 5},   {"menu", 22},  {"opener", 2},
        {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
    std::map<std::string, std::size_t> per_module;
    // "plugin:" is seven characters long, so for "plugin:app|version" the bar is at index 10 and
    // the three characters from index 7 give "app".
    for (const auto& [key, list] : resolved.allowed_commands)
        ++per_module[key.substr(7, key.find('|') - 7)];
    EXPECT_EQ(per_module, per_module_expected);
}

TEST(GlobMatches, WholeTextCaseSensitive) {
    struct Case {
        std::string_view name, pattern, text;
        bool expected;
    };
    // The pairs around a star show both outcomes: in "a*c" the star takes "bbb" of "abbbc", but
    // "abbb" has no final "c" left to match. A pattern without a star must equal the text, so the
    // empty pattern matches only the empty text.
    const Case cases[] = {
        {"literal", "main", "main", true},
        {"literal is whole text", "main", "main2", false},
        {"literal prefix", "main", "mai", false},
        {"case matters", "main", "Main", false},
        {"star matches empty", "https://*", "https://", true},
        {"star crosses slashes", "https://*", "https://a/b/c", true},
        {"scheme case matters", "https://*", "HTTPS://example.com", false},
        {"star in the middle", "a*c", "abbbc", true},
        {"star in the middle needs end", "a*c", "abbb", false},
        {"two stars", "*b*", "abc", true},
        {"only star", "*", "", true},
        {"empty pattern", "", "", true},
        {"empty pattern, text", "", "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(glob_matches(c.pattern, c.text), c.expected);
    }
}

TEST(CommandAuthority, AdmitsAndRefusesCalls) {
    const auto authority = make_authority();
    const CallOrigin main_local{"main", "main", PageKind::Local, "kiv://localhost/index.html"};
    // Differs from `main_local` in its labels alone, and `remote` below in its page alone, so a
    // refusal can be traced to that one difference.
    const CallOrigin other_window{"settings", "settings", PageKind::Local, "kiv://localhost/index.html"};
    const CallOrigin remote{"main", "main", PageKind::Remote, "https://example.com/"};
    struct Case {
        std::string_view name;
        std::string_view command;
        const CallOrigin* origin;
        std::optional<std::string> expected;
    };
    // Commands without the "plugin:" prefix depend on the page alone, so even an unknown one
    // passes from a local page. Prefixed commands need an exact key: another case or a trailing
    // blank is refused, and the refusal repeats the command as it came, which is why one text has
    // two blanks in a row.
    const Case cases[] = {
        {"app command, local page", "list_instances_cmd", &main_local, std::nullopt},
        {"unknown app command still passes the authority", "no_such_cmd", &main_local, std::nullopt},
        {"app command, remote page", "list_instances_cmd", &remote,
         "Command list_instances_cmd not allowed by ACL"},
        {"version from main", "plugin:app|version", &main_local, std::nullopt},
        {"version from another window", "plugin:app|version", &other_window,
         "Command plugin:app|version not allowed by ACL"},
        {"version from a remote page", "plugin:app|version", &remote,
         "Command plugin:app|version not allowed by ACL"},
        {"dialog open", "plugin:dialog|open", &main_local, std::nullopt},
        {"dialog message", "plugin:dialog|message", &main_local, std::nullopt},
        {"event listen", "plugin:event|listen", &main_local, std::nullopt},
        {"opener open_url", "plugin:opener|open_url", &main_local, std::nullopt},
        {"open_path not granted", "plugin:opener|open_path", &main_local,
         "Command plugin:opener|open_path not allowed by ACL"},
        {"no confirm command", "plugin:dialog|confirm", &main_local,
         "Command plugin:dialog|confirm not allowed by ACL"},
        {"start_dragging outside the default group", "plugin:window|start_dragging", &main_local,
         "Command plugin:window|start_dragging not allowed by ACL"},
        {"key in other case", "plugin:App|version", &main_local,
         "Command plugin:App|version not allowed by ACL"},
        {"key with a blank", "plugin:app|version ", &main_local,
         "Command plugin:app|version  not allowed by ACL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the whole optional, so a missing refusal, an unwanted one and a changed wording
        // all fail.
        EXPECT_EQ(authority.refusal(c.command, *c.origin), c.expected);
    }
}

TEST(CommandAuthority, OpenerUrlScope) {
    const auto authority = make_authority();
    struct Case {
        std::string_view name, url;
        bool allowed;
    };
    const Case cases[] = {
        {"https", "https://console.curseforge.com/", true},
        {"http", "http://example.com", true},
        {"mailto", "mailto:someone@example.com", true},
        {"tel", "tel:+100", true},
        {"file", "file:///etc/passwd", false},
        {"javascript", "javascript:alert(1)", false},
        {"scheme in capitals", "HTTPS://example.com", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No value means that the URL may be opened. In the refused cases the optional is compared
        // with the text directly, so an absent refusal fails without being dereferenced.
        const auto refusal = authority.url_refusal(c.url);
        if (c.allowed)
            EXPECT_FALSE(refusal.has_value());
        else
            EXPECT_EQ(refusal, "Not allowed to open url " + std::string(c.url));
    }
}

} // namespace
} // namespace kiv::desktop
