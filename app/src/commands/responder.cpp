#include <hostwarden/commands/call.h>
#include <hostwarden/commands/dispatcher.h>
#include <ward/rt/log.h>

namespace hostwarden::commands {

Responder::Responder(std::string command, Sink sink)
    : m_command(std::move(command))
    , m_sink(std::move(sink))
{
}

Responder::Responder(Responder&& other) noexcept
    : m_command(std::move(other.m_command))
    , m_sink(std::exchange(other.m_sink, nullptr))
{
}

Responder& Responder::operator=(Responder&& other) noexcept
{
    if (this != &other) {
        if (m_sink)
            fail(command_failure(m_command, "the call was replaced before it was answered"));
        m_command = std::move(other.m_command);
        m_sink = std::exchange(other.m_sink, nullptr);
    }
    return *this;
}

Responder::~Responder()
{
    if (m_sink)
        fail(command_failure(m_command, "the command ended without an answer"));
}

bool Responder::answered() const { return !m_sink; }

void Responder::send(Answer answer)
{
    if (!m_sink) {
        ward::rt::log::error("hostwarden_lib::commands", "a command answered twice", { { "command", m_command } });
        return;
    }
    auto sink = std::exchange(m_sink, nullptr);
    sink(std::move(answer));
}

void Responder::succeed(Reply const& result)
{
    if (auto const* written = result.text()) {
        send(Answer { true, *written });
        return;
    }
    std::string text;
    try {
        text = result.value()->dump();
    } catch (nlohmann::json::exception const& error) {
        fail(fmt::format("the result of {} could not be written as JSON: {}", m_command, error.what()));
        return;
    }
    send(Answer { true, std::move(text) });
}

void Responder::fail(std::string_view text)
{
    // Invalid UTF-8 in a failure text must not lose the answer: replace it.
    send(Answer { false, nlohmann::json(std::string { text }).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) });
}

void Responder::fail(std::string_view text, std::string_view remedy, std::string_view kind, std::string_view key)
{
    if (remedy.empty() && kind.empty() && key.empty())
        return fail(text);
    nlohmann::json failure { { "error", std::string { text } } };
    if (!remedy.empty())
        failure["remedy"] = std::string { remedy };
    if (!kind.empty())
        failure["kind"] = std::string { kind };
    if (!key.empty())
        failure["key"] = std::string { key };
    send(Answer { false, failure.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) });
}

} // namespace hostwarden::commands
