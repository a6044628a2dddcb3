#pragma once
// What a command body reads its arguments from: the JSON keys by kind, channels and the shared objects, each
// failure already in the text the page receives.

#include <cstdint>
#include <expected>
#include <hostwarden/commands/call.h>
#include <hostwarden/commands/state_map.h>
#include <optional>
#include <vector>

namespace hostwarden::commands {

/// An argument, or the failure text that answers the call.
template<typename T>
using ArgResult = std::expected<T, std::string>;

/// A channel of the calling window ("__CHANNEL__:<id>").
class Channel {
public:
    Channel(std::uint64_t id, std::shared_ptr<WindowLink> window)
        : m_id(id)
        , m_window(std::move(window))
    {
    }
    std::uint64_t id() const { return m_id; }
    /// Sends one message; false when the window is gone.
    bool send(nlohmann::json const& message) const { return m_window && m_window->send_to_channel(m_id, message); }
    /// Sends one message written as JSON text; a full queue is told apart from a gone window.
    ChannelSend send_text(std::string_view message_json, WhenFull when_full) const
    {
        return m_window ? m_window->send_text_to_channel(m_id, message_json, when_full) : ChannelSend::Gone;
    }

private:
    std::uint64_t m_id;
    std::shared_ptr<WindowLink> m_window;
};

/// The name, arguments, window and shared state of one call, as a body sees them.
class Invocation {
public:
    Invocation(std::string command, Payload args, std::shared_ptr<WindowLink> window, std::shared_ptr<StateMap const> state);

    std::string_view command() const { return m_command; }
    std::shared_ptr<WindowLink> const& window() const { return m_window; }

    ArgResult<std::string> text(std::string_view key) const;
    ArgResult<bool> boolean(std::string_view key) const;
    ArgResult<std::uint32_t> u32(std::string_view key) const;
    ArgResult<double> f64(std::string_view key) const;
    ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
    /// A text that names a file or folder: refused when it holds a control character (`wire::path_text_problem`).
    ArgResult<std::string> path(std::string_view key) const;
    ArgResult<std::optional<std::string>> optional_path(std::string_view key) const;
    ArgResult<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
    ArgResult<std::optional<double>> optional_f64(std::string_view key) const;
    ArgResult<Channel> channel(std::string_view key) const;
    /// The key's raw JSON value, for records read by their own readers; absent keys fail as missing.
    ArgResult<nlohmann::json const*> value(std::string_view key) const;
    /// Reads a record with `reader`, whose failure text becomes the reason of the invalid-args text.
    template<typename T, typename Reader>
    ArgResult<T> record(std::string_view key, Reader&& reader) const
    {
        auto raw = value(key);
        if (!raw)
            return std::unexpected(std::move(raw).error());
        std::expected<T, std::string> read = reader(**raw);
        if (!read)
            return std::unexpected(invalid(key, read.error()));
        return std::move(read).value();
    }

    /// The shared object of type T; `key` names it in the failure text when it is not registered.
    template<typename T>
    ArgResult<std::shared_ptr<T>> state(std::string_view key) const
    {
        auto object = m_state ? m_state->get<T>() : nullptr;
        if (!object)
            return std::unexpected(not_managed(key));
        return object;
    }

    /// "invalid args `<key>` for command `<name>`: <reason>".
    std::string invalid(std::string_view key, std::string_view reason) const;

private:
    // The key's value; null when absent (or the arguments are no object); failure for a bytes payload.
    ArgResult<nlohmann::json const*> lookup(std::string_view key) const;
    std::string missing(std::string_view key) const;
    std::string not_managed(std::string_view key) const;

    std::string m_command;
    Payload m_args;
    std::shared_ptr<WindowLink> m_window;
    std::shared_ptr<StateMap const> m_state;
};

/// How a JSON value is described in a type mismatch: "integer `5`", "string \"x\"", "null" …
std::string describe_json_value(nlohmann::json const&);

/// A reader of a list argument: a JSON array whose elements `element` reads, in order; the first element that
/// does not read fails with its reader's text. For `Invocation::record`.
template<typename T, typename Reader>
auto list_reader(Reader element)
{
    return [element = std::move(element)](nlohmann::json const& value) -> std::expected<std::vector<T>, std::string> {
        if (!value.is_array())
            return std::unexpected("invalid type: " + describe_json_value(value) + ", expected a sequence");
        std::vector<T> items;
        items.reserve(value.size());
        for (auto const& item : value) {
            std::expected<T, std::string> read = element(item);
            if (!read)
                return std::unexpected(std::move(read).error());
            items.push_back(std::move(read).value());
        }
        return items;
    };
}


} // namespace hostwarden::commands
