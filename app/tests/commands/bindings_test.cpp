#include <fstream>
#include <gtest/gtest.h>
#include <hostwarden/commands/command_list.h>
#include <set>
#include <sstream>

using namespace hostwarden::commands;

// The front end's bindings are generated from the same list the dispatcher is built from; the committed file
// must be what the list gives, so no command is dispatched without a binding or the other way round.
TEST(Bindings, the_committed_bindings_match_the_command_list)
{
    std::ifstream file { HOSTWARDEN_SOURCE_DIR "/frontend/src/lib/commands.gen.ts", std::ios::binary };
    ASSERT_TRUE(file) << "frontend/src/lib/commands.gen.ts is missing";
    std::stringstream committed;
    committed << file.rdbuf();
    auto list = command_list();
    EXPECT_EQ(committed.str(), typescript_bindings(list))
        << "Regenerate it: cmake --build <build dir> --target hostwarden_bindings";
}

TEST(Bindings, fallible_commands_get_the_result_envelope_and_keys_are_sent_as_listed)
{
    std::vector<CommandSpec> list;
    list.push_back(in_place_command("app_version", "Version.", [](Invocation&) -> Outcome { return nullptr; }, {}, "string", false));
    list.push_back(in_place_command("metrics_query_range", "Range.", [](Invocation&) -> Outcome { return nullptr; },
                                    { { "id", "string" }, { "fromMs", "number" }, { "toMs", "number | null", true } }, "MetricPointDto[]", true));
    auto text = typescript_bindings(list);
    EXPECT_NE(text.find("appVersion: (): Promise<string> => invoke<string>('app_version'),"), std::string::npos);
    EXPECT_NE(text.find("metricsQueryRange: (id: string, fromMs: number, toMs?: number | null): Promise<Result<MetricPointDto[]>> => "
                        "wrapResult(invoke<MetricPointDto[]>('metrics_query_range', { id, fromMs, toMs })),"),
              std::string::npos)
        << text;
}

TEST(CommandList, every_name_is_listed_once)
{
    auto list = command_list();
    std::set<std::string_view> names;
    for (auto const& spec : list)
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_TRUE(names.contains("app_version"));
}
