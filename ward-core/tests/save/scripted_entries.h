#pragma once

// An entry stream that answers from a script: a name, or an error for that read. It ends after the script.

#include <deque>
#include <string>
#include <system_error>
#include <variant>
#include "save/folder_entries.h"

namespace ward::core::testing {

class ScriptedEntries final : public save::EntryStream {
public:
    using Step = std::variant<std::string, std::errc>;
    explicit ScriptedEntries(std::deque<Step> script)
        : m_script(std::move(script))
    {
    }

    std::expected<std::optional<std::string>, std::error_code> next() override
    {
        if (m_script.empty())
            return std::optional<std::string> {};
        auto step = std::move(m_script.front());
        m_script.pop_front();
        if (auto const* failure = std::get_if<std::errc>(&step))
            return std::unexpected(std::make_error_code(*failure));
        return std::optional<std::string> { std::get<std::string>(std::move(step)) };
    }

private:
    std::deque<Step> m_script;
};

} // namespace ward::core::testing
