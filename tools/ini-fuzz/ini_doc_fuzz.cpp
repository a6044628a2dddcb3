// Parse, render, parse again: a document that parses renders to the input's bytes, and the rendered text parses
// into the same document.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <ward/core/ini/doc.h>
#include <ward/rt/log.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static bool const quiet = [] {
        ward::rt::log::set_min_level(ward::rt::log::Level::Error);
        return true;
    }();
    (void)quiet;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto doc = ward::core::ini::parse_settings_ini(text);
    if (!doc)
        return 0;
    auto rendered = ward::core::ini::render_ini_document(*doc);
    if (rendered != text)
        std::abort();
    auto again = ward::core::ini::parse_settings_ini(rendered);
    if (!again || again->entries != doc->entries || again->suffix != doc->suffix)
        std::abort();
    return 0;
}
