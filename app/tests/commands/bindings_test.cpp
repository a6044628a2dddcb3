#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <hostwarden/commands/command_list.h>
#include <hostwarden/commands/type_registry.h>
#include <set>
#include <sstream>

namespace bindings_test {

using namespace hostwarden::commands;

// The front end's bindings are generated from the catalogue the dispatcher is built from; the committed file
// must be what the catalogue gives, so no name, key or type differs between the two sides.
TEST(Bindings, the_committed_bindings_match_the_catalogue)
{
    std::ifstream file { HOSTWARDEN_SOURCE_DIR "/frontend/src/lib/commands.gen.ts", std::ios::binary };
    ASSERT_TRUE(file) << "frontend/src/lib/commands.gen.ts is missing";
    std::stringstream committed;
    committed << file.rdbuf();
    EXPECT_EQ(committed.str(), typescript_bindings(command_catalogue()))
        << "Regenerate it: cmake --build <build dir> --target hostwarden_bindings";
}

TEST(Bindings, fallible_commands_get_the_result_envelope_and_keys_are_sent_as_listed)
{
    std::vector<CommandDescription> list {
        { "app_version", "Version.", Runs::InPlace, false, {}, "string" },
        { "metrics_query_range", "Range.\nIn points.", Runs::Task, true,
          { { "id", "string" }, { "fromMs", "number" }, { "toMs", "number | null", true } }, "MetricPointDto[]" },
        { "instance_stop_in", "Stop.", Runs::Task, true,
          { { "id", "string" }, { "message", "string | null", true }, { "announce", "boolean" } }, "null" },
        { "events_subscribe", "Events.", Runs::InPlace, false, { { "channel", "Channel<UiEvent[]>" } }, "number" },
    };
    auto text = typescript_bindings(list);
    EXPECT_NE(text.find("import { type Channel, invoke, wrapResult, type Result } from './bridge';\n"
                        "import type {\n  MetricPointDto,\n  UiEvent,\n} from './types.gen';\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("appVersion: (): Promise<string> => invoke<string>('app_version'),"), std::string::npos);
    EXPECT_NE(text.find("  /**\n   * Range.\n   * In points.\n   */\n"
                        "  metricsQueryRange: (id: string, fromMs: number, toMs?: number | null): Promise<Result<MetricPointDto[]>> => "
                        "wrapResult(invoke<MetricPointDto[]>('metrics_query_range', { id, fromMs, toMs })),"),
              std::string::npos)
        << text;
    // Only a trailing optional argument may be left out.
    EXPECT_NE(text.find("instanceStopIn: (id: string, message: string | null, announce: boolean)"), std::string::npos) << text;
}

TEST(Catalogue, eighty_unique_commands_ten_of_them_in_place)
{
    auto catalogue = command_catalogue();
    ASSERT_EQ(catalogue.size(), 80u);
    std::set<std::string_view> names, in_place;
    for (auto const& description : catalogue) {
        EXPECT_TRUE(names.insert(description.name).second) << description.name;
        EXPECT_FALSE(description.doc.empty()) << description.name;
        if (description.runs == Runs::InPlace)
            in_place.insert(description.name);
        for (auto const& arg : description.args) {
            // Keys cross as written: the bindings send lower camel case, so no key may contain an underscore.
            EXPECT_EQ(std::string_view { arg.key }.find('_'), std::string_view::npos) << description.name << " " << arg.key;
            // Every number is a u32 or a double: no 64-bit integer crosses.
            EXPECT_EQ(std::string_view { arg.type }.find("bigint"), std::string_view::npos) << description.name;
        }
    }
    std::set<std::string_view> expected_in_place { "app_version", "data_folder_path", "logs_dir", "schedule_get",
                                                   "events_subscribe", "events_unsubscribe", "coop_saves_cancel",
                                                   "app_exit_ack", "app_exit_cancel", "app_update_cancel" };
    EXPECT_EQ(in_place, expected_in_place);
    EXPECT_EQ(catalogue.front().name, "app_version");
    EXPECT_EQ(catalogue[28].name, "bans_list");
    EXPECT_EQ(catalogue[52].name, "notify_test");
    EXPECT_EQ(catalogue.back().name, "app_update_cancel");
}

// A record named by an argument or a result is one the front end's types declare, so the bindings compile
// against the same names the writers' fixtures are held to.
TEST(Catalogue, every_record_it_names_is_a_registered_front_end_type)
{
    auto registered = registered_type_names();
    std::set<std::string> known(registered.begin(), registered.end());
    for (auto const& name : referenced_types(command_catalogue()))
        EXPECT_TRUE(name == "Channel" || known.contains(name)) << name;
}

// The catalogue's shape for the commands whose injected arguments must never be sent by the page.
TEST(Catalogue, injected_objects_are_never_arguments)
{
    auto catalogue = command_catalogue();
    for (auto name : { "instances_list", "update_check_now", "update_all", "app_shutdown", "app_update_cancel" }) {
        auto entry = std::find_if(catalogue.begin(), catalogue.end(), [&](auto const& d) { return d.name == name; });
        ASSERT_NE(entry, catalogue.end()) << name;
        EXPECT_TRUE(entry->args.empty()) << name;
    }
}

CommandBody task_body(std::string_view name)
{
    return { name, {}, [](Invocation) -> boost::asio::awaitable<Outcome> { co_return nullptr; } };
}

TEST(CommandList, bodies_are_served_under_their_catalogue_entries_only)
{
    auto catalogue = command_catalogue();
    auto served = commands_with_bodies(catalogue, { task_body("instance_stop"), { "app_version", app_version, {} } });
    ASSERT_TRUE(served) << served.error();
    ASSERT_EQ(served->size(), 2u);
    // Catalogue order, with the catalogue's description.
    EXPECT_EQ((*served)[0].name, "app_version");
    EXPECT_EQ((*served)[1].name, "instance_stop");
    ASSERT_EQ((*served)[1].args.size(), 1u);
    EXPECT_EQ((*served)[1].args[0].key, "id");

    struct Case {
        std::vector<CommandBody> bodies;
        std::string failure;
    };
    std::vector<Case> cases;
    cases.push_back({ { task_body("instance_teleport") }, "the command instance_teleport has a body but no catalogue entry" });
    cases.push_back({ { task_body("instance_stop"), task_body("instance_stop") }, "the command instance_stop has two bodies" });
    cases.push_back({ { task_body("app_version") }, "the body of app_version does not run the way its catalogue entry says" });
    for (auto& c : cases) {
        auto refused = commands_with_bodies(catalogue, std::move(c.bodies));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.failure);
    }
}

TEST(CommandList, the_registered_list_is_catalogued_and_served)
{
    auto list = command_list();
    auto catalogue = command_catalogue();
    std::set<std::string_view> catalogued;
    for (auto const& description : catalogue)
        catalogued.insert(description.name);
    for (auto const& spec : list)
        EXPECT_TRUE(catalogued.contains(spec.name)) << spec.name;
    EXPECT_EQ(list.front().name, "app_version");
}

} // namespace bindings_test
