#pragma once
// One command call from the page as the shell hands it over: the name, the arguments, the calling window and
// the responder that answers it exactly once.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace hostwarden::commands {

/// A call's answer: the result's JSON text, or the failure value (a JSON string, or an object with the text and
/// the command that mends it).
struct Answer {
    bool ok {};
    std::string json;
};

/// A result already written as JSON text by a record's writer: sent as it is, so members keep their order and
/// doubles their shortest form (a JSON value would sort the keys and reprint the numbers).
struct JsonText {
    std::string text;
};

/// What a command answers on success: a JSON value, or JSON text written by a record's writer.
class Reply {
public:
    template<typename T>
        requires std::constructible_from<nlohmann::json, T>
    Reply(T&& value)
        : m_value(nlohmann::json(std::forward<T>(value)))
    {
    }
    Reply(JsonText text)
        : m_value(std::move(text))
    {
    }
    Reply()
        : m_value(nlohmann::json())
    {
    }

    /// The value, when the reply is one; written text is not parsed back.
    nlohmann::json const* value() const { return std::get_if<nlohmann::json>(&m_value); }
    /// The written text, when the reply is one.
    std::string const* text() const
    {
        auto const* written = std::get_if<JsonText>(&m_value);
        return written ? &written->text : nullptr;
    }

private:
    std::variant<nlohmann::json, JsonText> m_value;
};

/// Answers one call exactly once, from any thread. A responder dropped unanswered answers a failure, so no call
/// is ever left waiting.
class Responder {
public:
    using Sink = std::function<void(Answer)>;
    Responder() = default;
    Responder(std::string command, Sink sink);
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    Responder(Responder const&) = delete;
    Responder& operator=(Responder const&) = delete;
    ~Responder();

    /// Answers the result as JSON; a result that cannot be written as JSON answers a failure instead.
    void succeed(Reply const& result);
    /// Answers the failure text as a JSON string.
    void fail(std::string_view text);
    /// Answers a failure that the operator can mend by hand or that the window tells apart by its kind:
    /// `{"error": text, "remedy": command, "kind": kind, "key": key}`, each empty member left out; with all of
    /// them empty, the text alone.
    void fail(std::string_view text, std::string_view remedy, std::string_view kind = {}, std::string_view key = {});
    bool answered() const;

private:
    void send(Answer);
    std::string m_command;
    Sink m_sink;
};

/// How a channel message written as text fared: queued, refused by the window's full queue, or the window is gone.
enum class ChannelSend : std::uint8_t { Sent, Full, Gone };

/// What a full queue makes of a refused message: `Refuse` leaves no trace (the sender tries again),
/// `CountMissed` counts it in the window's lag notice.
enum class WhenFull : std::uint8_t { Refuse, CountMissed };

/// The web view that made a call: its label, and the way back to it for channel messages.
class WindowLink {
public:
    virtual ~WindowLink() = default;
    virtual std::string_view label() const = 0;
    /// Sends one message on a channel of this window; false when the window is gone.
    virtual bool send_to_channel(std::uint64_t channel, nlohmann::json const& message) = 0;
    /// Sends one message already written as JSON text, as it is (members keep their order, numbers their form).
    virtual ChannelSend send_text_to_channel(std::uint64_t channel, std::string_view message_json, WhenFull) = 0;
    /// The bridge connection of this window (0 when it has none), for the shell's event listeners.
    virtual std::uint64_t client_id() const { return 0; }
};

/// The raw byte payload of a call (no command of this program reads one).
struct Bytes {
    std::string data;
};
using Payload = std::variant<nlohmann::json, Bytes>;

/// What the command of a name makes of a call's body, known before the body is read.
enum class BodyUse : std::uint8_t {
    /// No command has the name: the call is answered "Command <name> not found", whatever its body.
    NoCommand,
    /// The command reads no key, so its body is never parsed (`app_version` answers any body).
    Unread,
    /// The command reads keys: its body is checked and parsed before the command runs.
    Read,
};

/// A call as handed to a dispatcher.
struct Call {
    std::string command;
    Payload args { nlohmann::json::object() };
    std::shared_ptr<WindowLink> window;
    Responder respond;
};

} // namespace hostwarden::commands
