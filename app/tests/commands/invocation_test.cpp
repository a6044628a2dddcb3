#include <fmt/format.h>
#include <gtest/gtest.h>
#include <hostwarden/commands/invocation.h>

using namespace hostwarden::commands;

namespace {

Invocation with(nlohmann::json args, std::shared_ptr<StateMap const> state = nullptr)
{
    return Invocation { "instance_stop_in", std::move(args), nullptr, std::move(state) };
}

std::string invalid(std::string_view key, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `instance_stop_in`: {}", key, reason);
}

} // namespace

TEST(Invocation, argument_kinds_accept_and_refuse_with_their_texts)
{
    auto const args = nlohmann::json::parse(R"({
        "text": "x", "number": 5, "negative": -1, "fraction": 1.5, "big": 4294967296, "max": 4294967295,
        "flag": true, "null": null, "string_flag": "true", "exp": 1e3
    })");
    auto call = with(args);
    EXPECT_EQ(call.text("text"), "x");
    EXPECT_EQ(call.text("number"), std::unexpected(invalid("number", "invalid type: integer `5`, expected a string")));
    EXPECT_EQ(call.text("null"), std::unexpected(invalid("null", "invalid type: null, expected a string")));
    EXPECT_EQ(call.text("absent"), std::unexpected(invalid("absent", "command instance_stop_in missing required key absent")));
    EXPECT_EQ(call.boolean("flag"), true);
    EXPECT_EQ(call.boolean("string_flag"), std::unexpected(invalid("string_flag", "invalid type: string \"true\", expected a boolean")));
    EXPECT_EQ(call.u32("number"), 5u);
    EXPECT_EQ(call.u32("max"), 4294967295u);
    EXPECT_EQ(call.u32("big"), std::unexpected(invalid("big", "invalid value: integer `4294967296`, expected u32")));
    EXPECT_EQ(call.u32("negative"), std::unexpected(invalid("negative", "invalid value: integer `-1`, expected u32")));
    EXPECT_EQ(call.u32("fraction"), std::unexpected(invalid("fraction", "invalid type: floating point `1.5`, expected u32")));
    EXPECT_FALSE(call.u32("exp"));
    EXPECT_EQ(call.f64("fraction"), 1.5);
    EXPECT_EQ(call.f64("number"), 5.0);
    EXPECT_FALSE(call.f64("text"));
}

TEST(Invocation, optional_arguments_read_absent_and_null_as_no_value)
{
    auto call = with(nlohmann::json::parse(R"({"message": null, "mb": 7, "bad": 1})"));
    EXPECT_EQ(call.optional_text("message").value(), std::nullopt);
    EXPECT_EQ(call.optional_text("absent").value(), std::nullopt);
    EXPECT_EQ(call.optional_u32("mb").value(), 7u);
    EXPECT_EQ(call.optional_f64("absent").value(), std::nullopt);
    EXPECT_EQ(call.optional_text("bad"), std::unexpected(invalid("bad", "invalid type: integer `1`, expected a string")));
}

TEST(Invocation, arguments_that_are_no_object_or_raw_bytes_are_missing_keys)
{
    EXPECT_EQ(with(nlohmann::json::array()).text("id"), std::unexpected(invalid("id", "command instance_stop_in missing required key id")));
    Invocation bytes { "instance_stop_in", Bytes { "raw" }, nullptr, nullptr };
    EXPECT_EQ(bytes.text("id"),
              std::unexpected(invalid("id", "command instance_stop_in expected a value for key id but the IPC call used a bytes payload")));
}

TEST(Invocation, channels_take_only_the_channel_form)
{
    auto call = with(nlohmann::json::parse(R"({"good": "__CHANNEL__:42", "bare": "42", "empty": "__CHANNEL__:", "number": 42})"));
    auto channel = call.channel("good");
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->id(), 42u);
    EXPECT_FALSE(channel->send(1)) << "no window behind it";
    EXPECT_EQ(call.channel("bare"), std::unexpected(std::string { "invalid channel value `42`, expected a string in the `__CHANNEL__:ID` format" }));
    EXPECT_FALSE(call.channel("empty"));
    EXPECT_EQ(call.channel("number"), std::unexpected(invalid("number", "invalid type: integer `42`, expected a string")));
}

TEST(Invocation, shared_objects_come_from_the_state_map)
{
    struct Bus {
        int value { 3 };
    };
    auto state = std::make_shared<StateMap>();
    auto call = with(nlohmann::json::object(), state);
    EXPECT_EQ(call.state<Bus>("bus"), std::unexpected(std::string {
        "state not managed for field `bus` on command `instance_stop_in`. You must call `.manage()` before using this command" }));
    EXPECT_TRUE(state->manage(std::make_shared<Bus>()));
    EXPECT_FALSE(state->manage(std::make_shared<Bus>())) << "registered once";
    ASSERT_TRUE(call.state<Bus>("bus"));
    EXPECT_EQ((*call.state<Bus>("bus"))->value, 3);
}

TEST(Invocation, records_wrap_their_reader_failures)
{
    auto call = with(nlohmann::json::parse(R"({"policy": {"auto": 1}})"));
    auto read = call.record<int>("policy", [](nlohmann::json const& value) -> std::expected<int, std::string> {
        if (!value["auto"].is_boolean())
            return std::unexpected(std::string { "invalid type: integer `1`, expected a boolean" });
        return 1;
    });
    EXPECT_EQ(read, std::unexpected(invalid("policy", "invalid type: integer `1`, expected a boolean")));
}
