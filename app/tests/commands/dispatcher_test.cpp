/*
 * Checks how a dispatcher takes a named call to a single answer: exact name lookup, running in
 * place or as a task, writing the result as JSON, and turning failures into text. A Probe builds a
 * call whose responder fulfils a promise, the test invokes it, then waits on the matching future.
 * The fixture adds small misbehaving commands to the registered list, while the shutdown tests use
 * a short list of their own with a command that waits until cancelled. Other tests drive a
 * Responder directly, with no dispatcher.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <hostwarden/commands/command_list.h>
#include <hostwarden/version.h>
#include <thread>
#include <ward/rt/log.h>
#include <ward/rt/runtime.h>
#include <ward/testing/eventually.h>

using namespace hostwarden::commands;
namespace asio = boost::asio;

namespace {

// A call whose answer the test can wait for.
struct Probe {
    std::promise<Answer> promise;
    // Initialised from the promise, so it must stay declared after it.
    std::future<Answer> future = promise.get_future();

    // The responder captures this probe by address, so the probe has to stay where it is and
    // outlive the answer. The promise takes one value, so use a new probe for each call.
    Call call(std::string command, Payload args = nlohmann::json::object())
    {
        Call call;
        call.command = command;
        call.args = std::move(args);
        call.respond = Responder { command, [this](Answer answer) { promise.set_value(std::move(answer)); } };
        return call;
    }
    // get() empties the future, so this works once per probe. EXPECT is used because ASSERT cannot
    // appear in a function that returns a value.
    Answer wait()
    {
        EXPECT_EQ(future.wait_for(ward::testing::eventually_budget), std::future_status::ready);
        return future.get();
    }
};

// Passes the argument reader's own error on as the answer, which lets the tests pin the texts for
// a missing key and a wrong type.
asio::awaitable<Outcome> echo_thread(Invocation call)
{
    auto text = call.text("value");
    if (!text)
        co_return std::unexpected(text.error());
    co_return nlohmann::json { { "value", *text } };
}

asio::awaitable<Outcome> throws(Invocation)
{
    throw std::runtime_error("boom");
    // Never reached, but it makes the function a coroutine, so the exception is raised when the
    // body is awaited and not when it is called.
    co_return nullptr;
}

// JSON has no NaN. The value is written as null and the answer still counts as a success.
asio::awaitable<Outcome> not_a_number(Invocation) { co_return nlohmann::json(std::nan("")); }

// These bytes are not valid UTF-8. Building the value works; the failure comes only when it is
// written out as text.
asio::awaitable<Outcome> bad_utf8(Invocation) { co_return nlohmann::json(std::string("\xff\xfe")); }

// The pointer is kept inside the command's body, so its target must live as long as the commands
// do.
std::vector<CommandSpec> test_commands(std::thread::id* in_place_thread)
{
    auto list = command_list();
    list.push_back(in_place_command(
        "where_am_i", "", [in_place_thread](Invocation&) -> Outcome {
            *in_place_thread = std::this_thread::get_id();
            return nlohmann::json(nullptr);
        },
        {}, "null", false));
    list.push_back(task_command("echo", "", echo_thread, { { "value", "string" } }, "{ value: string }", true));
    list.push_back(task_command("throws", "", throws, {}, "null", true));
    list.push_back(task_command("not_a_number", "", not_a_number, {}, "number | null", false));
    list.push_back(task_command("bad_utf8", "", bad_utf8, {}, "string", false));
    return list;
}

// Member order matters: the dispatcher is built from the two members above it and is destroyed
// before them.
struct DispatcherTest : testing::Test {
    ward::rt::Runtime runtime { 2 };
    std::thread::id in_place_thread;
    Dispatcher dispatcher { test_commands(&in_place_thread), runtime.executor(), std::make_shared<StateMap>() };
};

} // namespace

TEST_F(DispatcherTest, names_match_exactly_and_unknown_calls_stay_unanswered_with_the_caller)
{
    // Near misses in case, surrounding whitespace and length, plus the empty name; a lookup that
    // trimmed or folded case would accept some of them.
    for (auto name : { "App_version", "app_version ", "app_versio", "", " app_version", "app_version\n", "APP_VERSION" }) {
        Probe probe;
        auto call = probe.call(name);
        EXPECT_FALSE(dispatcher.invoke(call)) << name;
        EXPECT_FALSE(call.respond.answered());
        EXPECT_EQ(call.command, name) << "the name stays as sent, for the not-found text";
        // A refused call leaves its responder with the caller, who has to answer it; just dropping
        // it would send the generic "ended without an answer" failure.
        call.respond.fail(command_not_found(call.command));
        EXPECT_EQ(probe.wait().json, nlohmann::json(fmt::format("Command {} not found", name)).dump());
    }
}

TEST_F(DispatcherTest, app_version_answers_whatever_it_is_sent_in_place)
{
    // An empty object, an unknown key, a bare number and raw bytes: none may matter to a command
    // that takes no arguments.
    Payload const payloads[] { nlohmann::json::object(), nlohmann::json { { "x", 1 } }, nlohmann::json(42), Bytes { "raw" } };
    for (auto const& payload : payloads) {
        Probe probe;
        auto call = probe.call("app_version", payload);
        EXPECT_TRUE(dispatcher.invoke(call));
        // Checked before waiting, since a wait would also let a late answer pass.
        EXPECT_TRUE(call.respond.answered()) << "answered before invoke returned";
        auto answer = probe.wait();
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.json, nlohmann::json(hostwarden::version_text).dump());
    }
}

TEST_F(DispatcherTest, the_body_is_read_only_for_a_command_that_reads_keys)
{
    // The first two commands list no arguments, so their bodies need no reading. An unknown name
    // gets a value of its own, apart from Unread.
    EXPECT_EQ(dispatcher.body_use("app_version"), BodyUse::Unread);
    EXPECT_EQ(dispatcher.body_use("instances_list"), BodyUse::Unread);
    EXPECT_EQ(dispatcher.body_use("instance_start"), BodyUse::Read);
    EXPECT_EQ(dispatcher.body_use("echo"), BodyUse::Read);
    EXPECT_EQ(dispatcher.body_use("App_version"), BodyUse::NoCommand);
    EXPECT_EQ(dispatcher.body_use(""), BodyUse::NoCommand);
}

TEST_F(DispatcherTest, in_place_commands_run_on_the_calling_thread_and_tasks_on_the_runtime)
{
    Probe in_place;
    auto call = in_place.call("where_am_i");
    ASSERT_TRUE(dispatcher.invoke(call));
    // Needs no lock: the body has run on this very thread by the time invoke returns.
    EXPECT_EQ(in_place_thread, std::this_thread::get_id());

    Probe task;
    auto task_call = task.call("echo", nlohmann::json { { "value", "hi" } });
    ASSERT_TRUE(dispatcher.invoke(task_call));
    auto answer = task.wait();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, R"({"value":"hi"})");
}

TEST_F(DispatcherTest, every_task_call_is_answered_once_even_when_its_body_fails)
{
    struct Case {
        std::string command;
        nlohmann::json args;
        bool ok;
        std::string json;
    };
    // For example, 5 sent as value makes echo return the reader's error, so the answer is not ok.
    // The NaN row is the one success here, written as null.
    Case const cases[] {
        { "echo", nlohmann::json::object(), false, R"("invalid args `value` for command `echo`: command echo missing required key value")" },
        { "echo", nlohmann::json { { "value", 5 } }, false, R"("invalid args `value` for command `echo`: invalid type: integer `5`, expected a string")" },
        { "throws", nlohmann::json::object(), false, R"("throws failed: boom")" },
        { "not_a_number", nlohmann::json::object(), true, "null" },
    };
    for (auto const& [command, args, ok, json] : cases) {
        Probe probe;
        auto call = probe.call(command, args);
        ASSERT_TRUE(dispatcher.invoke(call));
        auto answer = probe.wait();
        EXPECT_EQ(answer.ok, ok) << command;
        EXPECT_EQ(answer.json, json) << command;
    }
}

namespace {

// What a long command saw: that it started, and how its wait ended.
struct LongCommand {
    // Can be set once, so each LongCommand serves a single run of the command.
    std::promise<void> started;
    // Atomic because the task writes these flags on the runtime while the test reads them from its
    // own thread.
    std::atomic<bool> cancelled { false };
    std::atomic<bool> finished { false };
};

// Waits an hour unless its task is cancelled.
asio::awaitable<Outcome> wait_an_hour(Invocation, std::shared_ptr<LongCommand> seen)
{
    asio::steady_timer timer { co_await asio::this_coro::executor, std::chrono::hours(1) };
    // Signalled from inside the body, so a waiting test knows the command is running and not
    // merely queued.
    seen->started.set_value();
    // as_tuple hands the cancellation back as an error code. Without it the wait would throw, and
    // the lines that record what happened would be skipped.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    seen->cancelled = ec == asio::error::operation_aborted;
    seen->finished = true;
    co_return std::unexpected(std::string { "the wait was cut short" });
}

std::vector<CommandSpec> long_command(std::shared_ptr<LongCommand> seen)
{
    // The lambda is not a coroutine itself. It passes seen as a parameter, so the coroutine frame
    // holds its own reference and does not depend on the lambda's capture.
    TaskBody body = [seen](Invocation call) { return wait_an_hour(std::move(call), seen); };
    return { task_command("wait_an_hour", "", std::move(body), {}, "null", true), task_command("throws", "", throws, {}, "null", true) };
}

} // namespace

TEST(DispatcherShutdown, a_task_in_flight_is_cancelled_and_answered_before_the_runtime_stops)
{
    ward::rt::Runtime runtime { 2 };
    auto seen = std::make_shared<LongCommand>();
    Dispatcher dispatcher { long_command(seen), runtime.executor(), std::make_shared<StateMap>() };
    Probe probe;
    auto call = probe.call("wait_an_hour");
    ASSERT_TRUE(dispatcher.invoke(call));
    // Without this wait, stop could arrive before the body began, and the flags checked below
    // would prove nothing.
    ASSERT_EQ(seen->started.get_future().wait_for(ward::testing::eventually_budget), std::future_status::ready);
    EXPECT_EQ(dispatcher.running(), 1u);

    EXPECT_TRUE(dispatcher.stop(ward::testing::eventually_budget));
    // All of this holds before the runtime is asked to stop: the task ended on a live runtime.
    EXPECT_EQ(dispatcher.running(), 0u);
    EXPECT_TRUE(seen->finished);
    EXPECT_TRUE(seen->cancelled) << "the task saw its cancellation";
    // A zero wait only looks: the answer must already be there when stop returns.
    ASSERT_EQ(probe.future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the call was answered";
    auto answer = probe.future.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"("the wait was cut short")");
    runtime.stop();
}

TEST(DispatcherShutdown, an_exception_of_a_command_task_is_logged_not_lost)
{
    // Set up before the runtime and the calls, so their events fall within the capture.
    ward::rt::log::Capture capture;
    ward::rt::Runtime runtime { 2 };
    Dispatcher dispatcher { long_command(std::make_shared<LongCommand>()), runtime.executor(), std::make_shared<StateMap>() };

    // A throwing body: its call is answered with the failure text, and the failure is logged.
    Probe probe;
    auto call = probe.call("throws");
    ASSERT_TRUE(dispatcher.invoke(call));
    EXPECT_EQ(probe.wait().json, R"("throws failed: boom")");

    // An exception that escapes the task itself (here: the answer's delivery throws) reaches the scope's log.
    Call failing;
    failing.command = "throws";
    failing.args = nlohmann::json::object();
    failing.respond = Responder { "throws", [](Answer) { throw std::runtime_error("the page's connection is gone"); } };
    ASSERT_TRUE(dispatcher.invoke(failing));
    // The task has to end before the log is read, or the escaped exception might not be recorded
    // yet.
    EXPECT_TRUE(dispatcher.stop(ward::testing::eventually_budget));
    runtime.stop();

    // Both calls run the throwing body, so the number of these events is left open. Just one
    // delivery throws, so the scope's log must hold exactly one.
    auto failed = capture.events_for("hostwarden_lib::error");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed[0].field("command"), "throws");
    EXPECT_EQ(failed[0].field("error"), "boom");
    auto escaped = capture.events_for("ward_rt::task_scope");
    ASSERT_EQ(escaped.size(), 1u);
    EXPECT_EQ(escaped[0].field("scope"), "commands");
    EXPECT_EQ(escaped[0].field("task"), "throws");
    EXPECT_EQ(escaped[0].field("error"), "the page's connection is gone");
}

TEST_F(DispatcherTest, a_result_that_cannot_be_written_as_json_answers_a_failure)
{
    Probe probe;
    auto call = probe.call("bad_utf8");
    ASSERT_TRUE(dispatcher.invoke(call));
    auto answer = probe.wait();
    EXPECT_FALSE(answer.ok);
    // Matches only the fixed part of the text, so the rest of the message is free to change.
    EXPECT_NE(answer.json.find("could not be written as JSON"), std::string::npos);
}

TEST(Responder, a_dropped_responder_answers_a_failure_and_a_second_answer_is_ignored)
{
    std::vector<Answer> answers;
    {
        // Leaving this block destroys the responder unanswered, and that must itself deliver a
        // failure.
        Responder respond { "cmd", [&](Answer answer) { answers.push_back(std::move(answer)); } };
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(answers[0].json, R"("cmd failed: the command ended without an answer")");

    Responder respond { "cmd", [&](Answer answer) { answers.push_back(std::move(answer)); } };
    respond.succeed(true);
    respond.fail("late");
    // One answer from the dropped responder and one from succeed; the late fail adds none.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].json, "true");
}

TEST(Dispatcher, results_use_the_seam_number_forms)
{
    struct Case {
        nlohmann::json value;
        std::string json;
    };
    // A whole double keeps its fraction (10.0, not 10), infinity becomes null, and the largest
    // 32-bit unsigned value is written in full.
    Case const cases[] {
        { nullptr, "null" },
        { 10.0, "10.0" },
        { 0.1, "0.1" },
        { std::numeric_limits<double>::infinity(), "null" },
        { 4294967295u, "4294967295" },
    };
    for (auto const& [value, json] : cases) {
        std::string written;
        Responder respond { "x", [&](Answer answer) { written = answer.json; } };
        respond.succeed(value);
        EXPECT_EQ(written, json);
    }
}

TEST(Responder, a_written_record_is_answered_byte_for_byte)
{
    std::string written;
    Responder respond { "x", [&](Answer answer) { written = answer.json; } };
    // Here z comes before a. Parsing into a default nlohmann object and writing it again would
    // sort the keys, so the comparison would catch any such round trip.
    respond.succeed(JsonText { R"({"z":1,"a":10.0})" });
    EXPECT_EQ(written, R"({"z":1,"a":10.0})");
}

TEST_F(DispatcherTest, a_catalogued_command_without_a_body_is_refused_like_an_unknown_name)
{
    // Every catalogued command has its body now: leave one out.
    auto bodies = command_bodies();
    std::erase_if(bodies, [](auto const& body) { return body.name == "app_update_check"; });
    // A catalogue entry without a body is no error here; it is left out of the served list, so the
    // dispatcher does not know the name.
    auto commands = commands_with_bodies(command_catalogue(), std::move(bodies));
    ASSERT_TRUE(commands);
    Dispatcher without { std::move(*commands), runtime.executor(), std::make_shared<StateMap>() };
    Probe probe;
    auto call = probe.call("app_update_check", nlohmann::json::object());
    EXPECT_FALSE(without.invoke(call));
    // The call is destroyed before the probe, so when its unanswered responder is dropped, the
    // promise it writes to still exists.
    EXPECT_FALSE(call.respond.answered());
    EXPECT_EQ(command_not_found(call.command), "Command app_update_check not found");
}

TEST(DispatcherDeath, a_name_listed_twice_stops_the_program)
{
    asio::io_context io;
    auto list = command_list();
    list.push_back(command_list().front());
    // The statement runs in a child process, so the test program survives. The extra parentheses
    // keep the commas within the braces from splitting the macro's arguments.
    EXPECT_DEATH((Dispatcher { std::move(list), io.get_executor(), nullptr }), "listed twice");
}
