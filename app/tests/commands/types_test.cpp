/*
 * Checks that the registry of front-end types, the TypeScript generated from it and the JSON
 * samples kept as fixtures agree with one another. samples_of turns a parsed fixture into samples
 * paired with a type name, and Conformance walks each sample against the registered description,
 * recursing through named types and stopping at the first mismatch. Member order is part of the
 * contract, so JSON is held as ordered_json, which keeps the order of the text where plain
 * nlohmann::json would sort the keys. The tests run this over the fixture directory, over payloads
 * from the event writers and over deliberately broken samples. Others compare the TypeScript
 * output with the committed file and with expected fragments.
 */
#include <algorithm>
#include <expected>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <hostwarden/commands/type_registry.h>
#include <hostwarden/exit/app_exit_requested.h>
#include <hostwarden/updater/app_update_available.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

namespace types_test {

using namespace hostwarden::commands;
using Json = nlohmann::ordered_json;

// Reads in binary so that no newline is translated on the way. A file that cannot be opened yields
// an empty string, which Json::parse then rejects by throwing.
std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in { path, std::ios::binary };
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Built from a path fixed at compile time, so the tests find the fixtures whatever directory they
// are run from.
std::filesystem::path const fixtures_dir = std::filesystem::path { HOSTWARDEN_SOURCE_DIR } / "app/tests/wire/fixtures";

using Entries = std::vector<std::pair<std::string, Json const*>>;

// Holds a written sample to its registered type: members in exactly the registered order, null only where the
// member is nullable, JSON kinds as described (an integer member never written as "12.0", a double never as
// "12"), tags first and variant names known. Answers the first mismatch as "<path>: <what>".
class Conformance {
public:
    // Only a reference is kept: the registry must outlive the checker.
    explicit Conformance(TypeRegistry const& registry)
        : m_registry(registry)
    {
    }

    // Entry point for a named type, also re-entered from value_of for nested ones. `path` only
    // labels the answer; callers start it with the type name, and each member or list index
    // extends it.
    std::optional<std::string> check(std::string_view type_name, Json const& value, std::string const& path) const
    {
        auto const* type = m_registry.find(type_name);
        if (!type)
            return fmt::format("{}: {} is not a registered type", path, type_name);
        if (auto const* names = std::get_if<StringUnionDef>(&type->definition)) {
            if (!value.is_string())
                return fmt::format("{}: {} must be a string", path, type_name);
            // get_ref throws when the value is not a string, so the is_string test above has to
            // come first.
            auto const& text = value.get_ref<std::string const&>();
            if (std::find(names->names.begin(), names->names.end(), text) == names->names.end())
                return fmt::format("{}: `{}` is not a name of {}", path, text, type_name);
            return std::nullopt;
        }
        if (!value.is_object())
            return fmt::format("{}: {} must be an object", path, type_name);
        // Flattens the object into an indexable list so that one cursor can run over it. The keys
        // are copied but the values are pointers into `value`, valid only while that JSON lives.
        Entries entries;
        for (auto const& [key, member_value] : value.items())
            entries.emplace_back(key, &member_value);
        // The cursor is passed by reference through tagged() and members(): each consumes the
        // entries it recognises and leaves `at` on the first one it did not.
        std::size_t at = 0;
        // String unions have already returned, so whatever is not a record is taken as a tagged
        // union. A further kind of definition would make std::get throw here until it gets its own
        // branch.
        auto problem = std::holds_alternative<RecordDef>(type->definition)
            ? members(std::get<RecordDef>(type->definition).members, entries, at, path)
            : tagged(std::get<TaggedUnionDef>(type->definition), type_name, entries, at, path);
        if (problem)
            return problem;
        // Leftovers can be judged only here, because tagged() and members() may be working in the
        // middle of a parent's object. For {"state":"starting","health":"healthy"} the tag moves
        // `at` to 1, the variant has no members, and 1 < 2 reports `health`.
        if (at < entries.size())
            return fmt::format("{}: unexpected member `{}`", path, entries[at].first);
        return std::nullopt;
    }

private:
    // Serves both a union that is an object of its own and one merged into a record, so the tag
    // must be first at the cursor, not first in the object.
    std::optional<std::string> tagged(TaggedUnionDef const& def, std::string_view type_name, Entries const& entries, std::size_t& at,
        std::string const& path) const
    {
        if (at >= entries.size() || entries[at].first != def.tag)
            return fmt::format("{}: the tag `{}` of {} must come first here", path, def.tag, type_name);
        auto const& tag = *entries[at].second;
        if (!tag.is_string())
            return fmt::format("{}: the tag `{}` must be a string", path, def.tag);
        auto found = std::find_if(def.variants.begin(), def.variants.end(), [&](Variant const& v) { return v.name == tag.get_ref<std::string const&>(); });
        if (found == def.variants.end())
            return fmt::format("{}: `{}` is not a variant of {}", path, tag.get_ref<std::string const&>(), type_name);
        // Steps past the tag, so the variant's own members are expected directly after it.
        ++at;
        return members(found->members, entries, at, path);
    }

    // Matches the list against the entries one for one, starting at `at`. Nothing is skipped: a
    // member that is nullable or has a default must still be present in its place.
    std::optional<std::string> members(std::span<Member const> list, Entries const& entries, std::size_t& at, std::string const& path) const
    {
        for (auto const& m : list) {
            // A merged union has no key of its own in the JSON; its tag and variant members sit
            // among the record's. In ScheduledTaskDto, `id` and `cron` bring the cursor to 2, the
            // tag `action` to 3, and for Announce `message` must be next, before the record goes
            // on with `enabled`.
            if (m.placement == Placement::Merged) {
                auto const& union_name = std::get<std::string>(m.type.element);
                auto const* type = m_registry.find(union_name);
                if (!type || !std::holds_alternative<TaggedUnionDef>(type->definition))
                    return fmt::format("{}: {} is not a registered tagged union", path, union_name);
                if (auto problem = tagged(std::get<TaggedUnionDef>(type->definition), union_name, entries, at, path))
                    return problem;
                // No increment here: tagged() has already moved the cursor past the tag and the
                // variant's members.
                continue;
            }
            if (at >= entries.size())
                return fmt::format("{}: member `{}` is missing", path, m.name);
            // Comparing by position is what enforces the order. A swapped pair is reported as the
            // expected name against the one found, even though both are present.
            if (entries[at].first != m.name)
                return fmt::format("{}: expected member `{}`, found `{}`", path, m.name, entries[at].first);
            if (auto problem = value_of(m.type, *entries[at].second, fmt::format("{}.{}", path, m.name)))
                return problem;
            ++at;
        }
        return std::nullopt;
    }

    std::optional<std::string> value_of(ValueType const& type, Json const& value, std::string const& path) const
    {
        // Null is settled before anything else, so nullability belongs to the whole value: for a
        // list it allows null in place of the array, not null elements.
        if (value.is_null())
            return type.nullable == Nullable::Yes ? std::nullopt : std::optional { fmt::format("{}: null, but it is not nullable", path) };
        if (type.repeat == Repeat::List) {
            if (!value.is_array())
                return fmt::format("{}: must be an array", path);
            // Carries over the element alone, without the list's own repeat and nullable marks.
            // Passing `type` on would demand that every element be an array again.
            ValueType element { type.element };
            for (std::size_t i = 0; i < value.size(); ++i)
                if (auto problem = value_of(element, value[i], fmt::format("{}[{}]", path, i)))
                    return problem;
            return std::nullopt;
        }
        // A named type goes back through check() under the same path, which is how nested problems
        // get paths such as `UiEvent.kind.state.phase`.
        if (auto const* name = std::get_if<std::string>(&type.element))
            return check(*name, value, path);
        // Stays false unless a case below sets it, so a scalar kind without a case is refused
        // rather than let through.
        bool fits = false;
        std::string_view kind;
        switch (std::get<Scalar>(type.element)) {
        case Scalar::String:
            fits = value.is_string();
            kind = "a string";
            break;
        case Scalar::Boolean:
            fits = value.is_boolean();
            kind = "a boolean";
            break;
        case Scalar::Integer:
            // nlohmann decides the kind from how the number was written: 8211 parses as an integer
            // and 8211.0 as a float. The two tests therefore exclude each other, and a
            // whole-valued double must be written with a fraction or an exponent.
            fits = value.is_number_integer();
            kind = "an integer";
            break;
        case Scalar::Double:
            fits = value.is_number_float();
            kind = "a double";
            break;
        }
        if (!fits)
            return fmt::format("{}: `{}` is not {}", path, value.dump(), kind);
        return std::nullopt;
    }

    TypeRegistry const& m_registry;
};

// What a fixture file holds: a group (one object whose members are named "TypeName" or "TypeName_sample"), one
// record, a list of records, or a record that is not the front end's.
enum class Holds : std::uint8_t { Group, One, List, NotFrontEnd };

// `type` is read only for One and List. A Group takes its types from the member names, and
// NotFrontEnd has none.
struct FixtureFile {
    std::string_view file;
    Holds holds;
    std::string_view type {};
};

// Every file under app/tests/wire/fixtures/ is listed; a new file fails the test until it is.
constexpr FixtureFile fixture_files[] = {
    { "app_records.json", Holds::Group },
    { "backup_plugin_records.json", Holds::Group },
    { "create_instance_req.json", Holds::One, "CreateInstanceReq" },
    { "gh_release_list.json", Holds::NotFrontEnd }, // GitHub's release answer, read by the plug-in commands.
    { "import_instance_req.json", Holds::One, "ImportInstanceReq" },
    { "import_report.json", Holds::One, "ImportReportDto" },
    { "instance_row.json", Holds::One, "InstanceRow" },
    { "instance_states.json", Holds::Group },
    { "instance_row_bare.json", Holds::One, "InstanceRow" },
    { "migration_records.json", Holds::Group },
    { "schedule.json", Holds::List, "ScheduledTaskDto" },
    { "schedule_save_result.json", Holds::One, "ScheduleSaveResult" },
    { "server_settings_records.json", Holds::Group },
    { "ui_events.json", Holds::List, "UiEvent" },
    { "update_records.json", Holds::Group },
    { "window_events.json", Holds::Group },
};

struct Sample {
    // Shown when the check fails, to tell apart samples of the same type: file name, plus index or
    // member name.
    std::string label;
    std::string type;
    // Points into the parsed file, which must stay alive for as long as its samples are used.
    Json const* value;
};

// The samples of a file, each with the type it claims; a group member whose name does not start with a
// registered type is refused.
std::expected<std::vector<Sample>, std::string> samples_of(TypeRegistry const& registry, FixtureFile const& file, Json const& content)
{
    std::vector<Sample> out;
    switch (file.holds) {
    // Yields no samples, so the file's content goes unchecked while the file still counts as
    // listed.
    case Holds::NotFrontEnd:
        break;
    case Holds::One:
        out.push_back({ std::string { file.file }, std::string { file.type }, &content });
        break;
    case Holds::List:
        if (!content.is_array())
            return std::unexpected(fmt::format("{} must hold an array", file.file));
        for (std::size_t i = 0; i < content.size(); ++i)
            out.push_back({ fmt::format("{}[{}]", file.file, i), std::string { file.type }, &content[i] });
        break;
    case Holds::Group:
        if (!content.is_object())
            return std::unexpected(fmt::format("{} must hold an object", file.file));
        for (auto const& [name, value] : content.items()) {
            // Cuts at the first underscore: `Portz_typo` gives `Portz`. Without one, find answers
            // npos and substr keeps the whole name. A type whose own name held an underscore could
            // not be sampled in a group.
            auto type = name.substr(0, name.find('_'));
            if (!registry.find(type))
                return std::unexpected(fmt::format("{}: the sample `{}` names no registered type", file.file, name));
            out.push_back({ fmt::format("{}:{}", file.file, name), type, &value });
        }
        break;
    }
    return out;
}

TEST(FrontEndTypes, the_committed_types_match_the_registry)
{
    // Binary mode makes this a byte-for-byte comparison, so a difference in line endings alone
    // fails it. The path relies on the macro being a string literal that joins with the next one.
    std::ifstream file { HOSTWARDEN_SOURCE_DIR "/frontend/src/lib/types.gen.ts", std::ios::binary };
    ASSERT_TRUE(file) << "frontend/src/lib/types.gen.ts is missing";
    std::stringstream committed;
    committed << file.rdbuf();
    EXPECT_EQ(committed.str(), typescript_types(front_end_types())) << "Regenerate it: cmake --build <build dir> --target hostwarden_types";
}

TEST(FrontEndTypes, every_reference_in_the_registry_resolves)
{
    EXPECT_EQ(front_end_types().unresolved_references(), std::vector<std::string> {});

    // One record with both kinds of bad reference: `Ports` is not registered at all, while `Row`
    // is registered but is a record and so cannot be merged.
    TypeRegistry broken;
    broken.add(record("Row", "m", "A row.", { member("ports", named("Ports")), merged("action", "Row") }));
    EXPECT_EQ(broken.unresolved_references(),
        (std::vector<std::string> { "Row.ports refers to Ports, which is not registered.", "Row.action merges Row, which is not a tagged union." }));
}

TEST(FrontEndTypes, every_fixture_sample_conforms_to_its_registered_type)
{
    auto const& registry = front_end_types();
    Conformance conformance { registry };
    std::vector<std::string> seen;
    for (auto const& entry : std::filesystem::directory_iterator { fixtures_dir }) {
        auto name = entry.path().filename().string();
        // Noted before the lookup, so an unlisted file is reported once, as unlisted, and the loop
        // moves on to the others.
        seen.push_back(name);
        auto listed = std::find_if(std::begin(fixture_files), std::end(fixture_files), [&](FixtureFile const& f) { return f.file == name; });
        if (listed == std::end(fixture_files)) {
            ADD_FAILURE() << name << " is not listed in fixture_files; say which type it holds";
            continue;
        }
        auto content = Json::parse(read_text(entry.path()));
        auto samples = samples_of(registry, *listed, content);
        // Must be fatal: the loop below dereferences `samples`, which holds no list when
        // samples_of refused the file.
        ASSERT_TRUE(samples) << samples.error();
        for (auto const& sample : *samples)
            EXPECT_EQ(conformance.check(sample.type, *sample.value, sample.type), std::nullopt) << sample.label;
    }
    // The other direction: an entry whose file was deleted or renamed would otherwise stay in the
    // list unnoticed.
    for (auto const& listed : fixture_files)
        EXPECT_NE(std::find(seen.begin(), seen.end(), listed.file), seen.end()) << listed.file << " is listed but missing";
}

TEST(FrontEndTypes, the_window_event_payloads_conform_as_their_writers_write_them)
{
    Conformance conformance { front_end_types() };
    auto exit_requested = Json::parse(write_event_payload(hostwarden::exit::AppExitRequested { 2, 0, 1 }));
    EXPECT_EQ(conformance.check("AppExitRequested", exit_requested, "AppExitRequested"), std::nullopt);
    // Runs once without notes and once with them. As members() accepts no gaps, a writer that left
    // out a registered member when it is empty would fail here.
    for (auto const& notes : { std::optional<std::string> {}, std::optional<std::string> { "Fixes." } }) {
        auto available = Json::parse(write_event_payload(hostwarden::updater::AppUpdateAvailable { "0.5.0", notes }));
        EXPECT_EQ(conformance.check("AppUpdateAvailable", available, "AppUpdateAvailable"), std::nullopt) << available.dump();
    }
}

TEST(FrontEndTypes, samples_that_break_their_type_are_caught_with_where_and_why)
{
    Conformance conformance { front_end_types() };
    struct Case {
        char const* type;
        char const* json;
        char const* problem;
    };
    // The whole answer is compared, path included, so rewording a message in Conformance means
    // changing it here too. Only the first mismatch is answered, which also shows that what
    // precedes it passed: in the CatalogEntryRow case the null `range` is accepted before
    // `choices` is refused.
    Case const cases[] = {
        { "Ports", R"({"query":27015,"game":8211,"rest":8212})", "Ports: expected member `game`, found `query`" },
        { "Ports", R"({"game":8211,"query":27015})", "Ports: member `rest` is missing" },
        { "Ports", R"({"game":8211,"query":27015,"rest":8212,"extra":1})", "Ports: unexpected member `extra`" },
        { "Ports", R"({"game":8211.0,"query":27015,"rest":8212})", "Ports.game: `8211.0` is not an integer" },
        { "Ports", R"({"game":null,"query":27015,"rest":8212})", "Ports.game: null, but it is not nullable" },
        { "BanRow", R"({"userid":"1","name":"M","reason":"r","at_ms":1700000000000})", "BanRow.at_ms: `1700000000000` is not a double" },
        { "BanRow", R"({"userid":1,"name":"M","reason":"r","at_ms":1.0})", "BanRow.userid: `1` is not a string" },
        { "Health", R"("Healthy")", "Health: `Healthy` is not a name of Health" },
        { "State", R"({"health":"healthy","state":"running"})", "State: the tag `state` of State must come first here" },
        { "State", R"({"state":"Running","health":"healthy"})", "State: `Running` is not a variant of State" },
        { "State", R"({"state":"starting","health":"healthy"})", "State: unexpected member `health`" },
        { "ScheduledTaskDto", R"({"id":"","cron":"* * * * *","action":"Announce","enabled":true,"message":"m"})",
            "ScheduledTaskDto: expected member `message`, found `enabled`" },
        { "ScheduledTaskDto", R"({"id":"","cron":"* * * * *","enabled":true,"action":"Restart"})",
            "ScheduledTaskDto: the tag `action` of TaskActionDto must come first here" },
        { "SettingsView", R"({"entries":[{"key":"k","value":"v","known":true},{"value":"v","key":"k","known":true}],"server_running":false})",
            "SettingsView.entries[1]: expected member `key`, found `value`" },
        { "UiEvent", R"({"ts_ms":1.0,"instance":"i","level":"info","kind":{"type":"state","state":{"state":"stopping","phase":"awaitingExit"}}})",
            "UiEvent.kind.state.phase: `awaitingExit` is not a name of StopPhase" },
        { "CatalogEntryRow",
            R"({"key":"k","value_type":"int","default":"1","category":"c","help":"","range":null,"choices":"a","verified":true,"since_buildid":1.0})",
            "CatalogEntryRow.choices: must be an array" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(conformance.check(c.type, Json::parse(c.json), c.type), std::optional<std::string> { c.problem }) << c.json;
}

TEST(FrontEndTypes, a_group_sample_must_name_a_registered_type)
{
    // The valid `Ports` sample comes first, yet the answer is only the error: one bad name refuses
    // the whole file.
    auto group = Json::parse(R"({"Ports":{"game":1,"query":2,"rest":3},"Portz_typo":{}})");
    auto samples = samples_of(front_end_types(), { "group.json", Holds::Group }, group);
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error(), "group.json: the sample `Portz_typo` names no registered type");
}

TEST(FrontEndTypes, each_kind_of_description_becomes_its_typescript_declaration)
{
    TypeRegistry registry;
    // Covers the member forms: a default makes the member optional (`note?`), or_null adds `|
    // null` after the type or the array, and f64() comes out as `number | null` where integer() is
    // plain `number`.
    registry.add(record("Row", "m", "A row.",
        { member("id", text()), defaulted("note", or_null(text()), "Said once."), member("tags", or_null(list_of(text()))), member("at", f64()),
            member("n", integer()) }));
    // Refers to Action before it is added, so the order of registration does not matter. The
    // merged member leaves the object type and becomes `& Action`, which says nothing of its
    // position; the table of members keeps it between `id` and `enabled`.
    registry.add(record("Task", "m", "A task.", { member("id", text()), merged("action", "Action"), member("enabled", boolean()) }));
    registry.add(tagged_union("Action", "m", "An action.", "action", { variant("Restart"), variant("Announce", { member("message", text()) }, "Says it.") }));
    registry.add(string_union("Level", "m", "A level.", { "info", "warn" }));
    auto ts = typescript_types(registry);
    // Each fragment is searched for on its own, so the text around them and the order of the
    // declarations are left open, but spacing and line breaks inside a fragment must match
    // exactly.
    for (std::string_view expected : {
             "/** A row. */\nexport interface Row {\n  id: string;\n  /** Said once. */\n  note?: string | null;\n  tags: string[] | null;\n"
             "  at: number | null;\n  n: number;\n}\n",
             "export type Task = {\n  id: string;\n  enabled: boolean;\n} & Action;\n",
             "export type Action =\n  | { action: 'Restart' }\n  /** Says it. */\n  | { action: 'Announce'; message: string };\n",
             "export type Level = 'info' | 'warn';\n",
             "  Task: {\n    kind: 'record',\n    members: [\n      ['id', 'string'],\n      ['action', 'Action', 'merged'],\n      ['enabled', 'boolean'],\n",
             "    tag: 'action',\n    variants: [\n      ['Restart', []],\n      ['Announce', [['message', 'string']]],\n",
             "  Level: { kind: 'names', names: ['info', 'warn'] },\n",
         })
        EXPECT_NE(ts.find(expected), std::string::npos) << expected << "\n--- in ---\n" << ts;
}

} // namespace types_test
