#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <hostwarden/commands/command_list.h>

namespace hostwarden::commands {

namespace {

std::string camel_case(std::string_view name)
{
    std::string out;
    bool upper = false;
    for (char c : name) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

std::string identifier_for_key(std::string_view key)
{
    // A key is sent as written; the parameter is its camel-case form.
    return camel_case(key);
}

} // namespace

std::string typescript_bindings(std::span<CommandSpec const> catalogue)
{
    std::string out;
    out += "// Generated from the command catalogue (target hostwarden_bindings). Do not edit.\n";
    bool any_fallible = std::any_of(catalogue.begin(), catalogue.end(), [](CommandSpec const& spec) { return spec.can_fail; });
    out += any_fallible ? "import { invoke, wrapResult, type Result } from './bridge';\n\n" : "import { invoke } from './bridge';\n\n";
    out += "export const commands = {\n";
    for (auto const& spec : catalogue) {
        std::string params, keys;
        for (auto const& arg : spec.args) {
            if (!params.empty())
                params += ", ";
            params += fmt::format("{}{}: {}", identifier_for_key(arg.key), arg.optional ? "?" : "", arg.type);
            if (!keys.empty())
                keys += ", ";
            auto param = identifier_for_key(arg.key);
            keys += param == arg.key ? std::string { arg.key } : fmt::format("{}: {}", arg.key, param);
        }
        auto call = keys.empty() ? fmt::format("invoke<{}>('{}')", spec.result, spec.name)
                                 : fmt::format("invoke<{}>('{}', {{ {} }})", spec.result, spec.name, keys);
        out += fmt::format("  /** {} */\n", spec.doc);
        if (spec.can_fail)
            out += fmt::format("  {}: ({}): Promise<Result<{}>> => wrapResult({}),\n", camel_case(spec.name), params, spec.result, call);
        else
            out += fmt::format("  {}: ({}): Promise<{}> => {},\n", camel_case(spec.name), params, spec.result, call);
    }
    out += "} as const;\n\n";
    out += "export const commandNames = [\n";
    for (auto const& spec : catalogue)
        out += fmt::format("  '{}',\n", spec.name);
    out += "] as const;\n";
    return out;
}

} // namespace hostwarden::commands
