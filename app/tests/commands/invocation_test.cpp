#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fmt/ranges.h>
#include <functional>
#include <hostwarden/commands/id_args.h>
#include <hostwarden/commands/invocation.h>
#include <ward/rt/log.h>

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


// A named record as the command surface reads one: an object with a boolean `auto`.
std::expected<bool, std::string> read_policy(nlohmann::json const& value)
{
    if (!value.is_object())
        return std::unexpected("invalid type: " + describe_json_value(value) + ", expected struct UpdatePolicyDto");
    auto it = value.find("auto");
    if (it == value.end())
        return std::unexpected(std::string { "missing field `auto`" });
    if (!it->is_boolean())
        return std::unexpected("invalid type: " + describe_json_value(*it) + ", expected a boolean");
    return it->get<bool>();
}

std::expected<std::uint32_t, std::string> read_element(nlohmann::json const& value)
{
    if (!value.is_number_unsigned())
        return std::unexpected("invalid type: " + describe_json_value(value) + ", expected u32");
    return value.get<std::uint32_t>();
}

// Every reader's answer as one text: the value, or "error: <failure text>".
template<typename T>
std::string shown(ArgResult<T> const& read)
{
    if (!read)
        return "error: " + read.error();
    if constexpr (std::is_same_v<T, std::string>)
        return *read;
    else if constexpr (std::is_same_v<T, bool>)
        return *read ? "true" : "false";
    else if constexpr (std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::optional<std::uint32_t>>
                       || std::is_same_v<T, std::optional<double>>)
        return read->has_value() ? fmt::format("{}", **read) : "none";
    else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>)
        return fmt::format("[{}]", fmt::join(*read, ","));
    else if constexpr (std::is_same_v<T, Channel>)
        return fmt::format("channel {}", read->id());
    else
        return fmt::format("{}", *read);
}

std::string shown(std::expected<ward::core::Uuid, std::string> const& read)
{
    return read ? read->text() : "error: " + read.error();
}

} // namespace

TEST(Invocation, argument_kinds_accept_and_refuse_with_their_texts)
{
    auto const args = nlohmann::json::parse(R"({
        "text": "x", "number": 5, "negative": -1, "fraction": 1.5, "big": 4294967296, "max": 4294967295,
        "flag": true, "null": null, "string_flag": "true", "exp": 1e3, "zero": 0,
        "policy": {"auto": true}, "policy_bad": {"auto": 1}, "policy_empty": {}, "list": [1, 2, 3],
        "list_empty": [], "list_bad": [1, "2"], "channel": "__CHANNEL__:42", "bare": "42",
        "channel_empty": "__CHANNEL__:", "channel_sign": "__CHANNEL__:-1"
    })");
    auto const call = with(args);
    auto text = [&](std::string_view key) { return shown(call.text(key)); };
    auto boolean = [&](std::string_view key) { return shown(call.boolean(key)); };
    auto u32 = [&](std::string_view key) { return shown(call.u32(key)); };
    auto f64 = [&](std::string_view key) { return shown(call.f64(key)); };
    auto optional_text = [&](std::string_view key) { return shown(call.optional_text(key)); };
    auto optional_u32 = [&](std::string_view key) { return shown(call.optional_u32(key)); };
    auto optional_f64 = [&](std::string_view key) { return shown(call.optional_f64(key)); };
    auto record = [&](std::string_view key) { return shown(call.record<bool>(key, read_policy)); };
    auto list = [&](std::string_view key) { return shown(call.record<std::vector<std::uint32_t>>(key, list_reader<std::uint32_t>(read_element))); };
    auto channel = [&](std::string_view key) { return shown(call.channel(key)); };

    struct Case {
        std::string_view kind;
        std::function<std::string(std::string_view)> read;
        std::string_view key;
        std::string expected;
    };
    std::string const bad_channel = "error: invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format";
    Case const cases[] = {
        { "text", text, "text", "x" },
        { "text", text, "number", "error: " + invalid("number", "invalid type: integer `5`, expected a string") },
        { "text", text, "null", "error: " + invalid("null", "invalid type: null, expected a string") },
        { "text", text, "flag", "error: " + invalid("flag", "invalid type: boolean `true`, expected a string") },
        { "text", text, "absent", "error: " + invalid("absent", "command instance_stop_in missing required key absent") },
        { "boolean", boolean, "flag", "true" },
        { "boolean", boolean, "string_flag", "error: " + invalid("string_flag", "invalid type: string \"true\", expected a boolean") },
        { "boolean", boolean, "zero", "error: " + invalid("zero", "invalid type: integer `0`, expected a boolean") },
        { "boolean", boolean, "null", "error: " + invalid("null", "invalid type: null, expected a boolean") },
        { "u32", u32, "number", "5" },
        { "u32", u32, "zero", "0" },
        { "u32", u32, "max", "4294967295" },
        { "u32", u32, "big", "error: " + invalid("big", "invalid value: integer `4294967296`, expected u32") },
        { "u32", u32, "negative", "error: " + invalid("negative", "invalid value: integer `-1`, expected u32") },
        { "u32", u32, "fraction", "error: " + invalid("fraction", "invalid type: floating point `1.5`, expected u32") },
        { "u32", u32, "exp", "error: " + invalid("exp", "invalid type: floating point `1000.0`, expected u32") },
        { "u32", u32, "text", "error: " + invalid("text", "invalid type: string \"x\", expected u32") },
        { "f64", f64, "fraction", "1.5" },
        { "f64", f64, "number", "5" },
        { "f64", f64, "negative", "-1" },
        { "f64", f64, "exp", "1000" },
        { "f64", f64, "text", "error: " + invalid("text", "invalid type: string \"x\", expected f64") },
        { "f64", f64, "null", "error: " + invalid("null", "invalid type: null, expected f64") },
        { "optional text", optional_text, "text", "x" },
        { "optional text", optional_text, "null", "none" },
        { "optional text", optional_text, "absent", "none" },
        { "optional text", optional_text, "number", "error: " + invalid("number", "invalid type: integer `5`, expected a string") },
        { "optional u32", optional_u32, "number", "5" },
        { "optional u32", optional_u32, "null", "none" },
        { "optional u32", optional_u32, "big", "error: " + invalid("big", "invalid value: integer `4294967296`, expected u32") },
        { "optional f64", optional_f64, "fraction", "1.5" },
        { "optional f64", optional_f64, "absent", "none" },
        { "named record", record, "policy", "true" },
        { "named record", record, "policy_bad", "error: " + invalid("policy_bad", "invalid type: integer `1`, expected a boolean") },
        { "named record", record, "policy_empty", "error: " + invalid("policy_empty", "missing field `auto`") },
        { "named record", record, "list", "error: " + invalid("list", "invalid type: sequence, expected struct UpdatePolicyDto") },
        { "named record", record, "absent", "error: " + invalid("absent", "command instance_stop_in missing required key absent") },
        { "list", list, "list", "[1,2,3]" },
        { "list", list, "list_empty", "[]" },
        { "list", list, "list_bad", "error: " + invalid("list_bad", "invalid type: string \"2\", expected u32") },
        { "list", list, "policy", "error: " + invalid("policy", "invalid type: map, expected a sequence") },
        { "list", list, "null", "error: " + invalid("null", "invalid type: null, expected a sequence") },
        { "channel", channel, "channel", "channel 42" },
        { "channel", channel, "bare", fmt::format(fmt::runtime(bad_channel), "42") },
        { "channel", channel, "channel_empty", fmt::format(fmt::runtime(bad_channel), "__CHANNEL__:") },
        { "channel", channel, "channel_sign", fmt::format(fmt::runtime(bad_channel), "__CHANNEL__:-1") },
        { "channel", channel, "number", "error: " + invalid("number", "invalid type: integer `5`, expected a string") },
        { "channel", channel, "absent", "error: " + invalid("absent", "command instance_stop_in missing required key absent") },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.read(c.key), c.expected) << c.kind << " from key " << c.key;
}

TEST(IdArgs, the_four_uuid_forms_read_as_one_id_and_anything_else_is_described)
{
    std::string const canonical = "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b";
    struct Case {
        std::string text;
        std::string expected;
    };
    Case const cases[] = {
        { canonical, canonical },
        { "0190A6B2-7C3E-7D4F-8A1B-2C3D4E5F6A7B", canonical },
        { "0190a6b27c3e7d4f8a1b2c3d4e5f6a7b", canonical },
        { "0190A6B27C3E7D4F8A1B2C3D4E5F6A7B", canonical },
        { "{0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b}", canonical },
        { "urn:uuid:0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b", canonical },
        { "urn:uuid:0190A6B2-7C3E-7D4F-8A1B-2C3D4E5F6A7B", canonical },
        // The version nibble is not examined.
        { "00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000" },
        { "abc", "error: invalid length: expected 32, 36, 38 or 45 characters, found 3" },
        { "", "error: invalid length: expected 32, 36, 38 or 45 characters, found 0" },
        // Nothing is trimmed: a blank makes the length wrong.
        { " " + canonical, "error: invalid length: expected 32, 36, 38 or 45 characters, found 37" },
        { canonical + " ", "error: invalid length: expected 32, 36, 38 or 45 characters, found 37" },
        { "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7g", "error: invalid character: expected a hex digit at position 36, found `g`" },
        { "0190a6b2x7c3e-7d4f-8a1b-2c3d4e5f6a7b", "error: invalid group layout: expected `-` at position 9, found `x`" },
        { "0190a6b27c3e7d4f8a1b2c3d4e5f6a7z", "error: invalid character: expected a hex digit at position 32, found `z`" },
        { "(0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b)", "error: invalid braces: expected the hyphenated form between `{` and `}`" },
        { "{0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7x}", "error: invalid character: expected a hex digit at position 37, found `x`" },
        { "urn:uid::0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b", "error: invalid prefix: expected `urn:uuid:` before the hyphenated form" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(shown(read_uuid(c.text)), c.expected) << c.text;
}

TEST(IdArgs, a_text_that_is_no_id_fails_with_its_context_and_is_logged_once)
{
    ward::rt::log::Capture capture;
    auto id = parse_instance_id("abc");
    std::string const why = "invalid length: expected 32, 36, 38 or 45 characters, found 3";
    EXPECT_EQ(id, std::unexpected("parse instance id failed: " + why));
    auto task = parse_uuid_arg("schedule_run_now", "nope");
    EXPECT_EQ(task, std::unexpected("schedule_run_now failed: invalid length: expected 32, 36, 38 or 45 characters, found 4"));

    auto events = capture.events_for("hostwarden_lib::error");
    ASSERT_EQ(events.size(), 2u) << "one event per failure text";
    EXPECT_EQ(events[0].message, "command failed");
    EXPECT_EQ(events[0].level, ward::rt::log::Level::Error);
    EXPECT_EQ(events[0].field("command"), "parse instance id");
    EXPECT_EQ(events[0].field("error"), why);
    EXPECT_EQ(events[1].field("command"), "schedule_run_now");

    auto good = parse_instance_id("{0190A6B2-7C3E-7D4F-8A1B-2C3D4E5F6A7B}");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->text(), "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b") << "written anew in the canonical form";
    EXPECT_EQ(capture.events_for("hostwarden_lib::error").size(), 2u) << "a good id logs nothing";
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
