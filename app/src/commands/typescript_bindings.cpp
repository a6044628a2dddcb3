#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <hostwarden/commands/command_list.h>
#include <set>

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

// The record types a TypeScript type text names: every identifier that starts with a capital letter.
void add_named_types(std::string_view type, std::set<std::string>& names)
{
    for (std::size_t i = 0; i < type.size();) {
        if (!std::isalpha(static_cast<unsigned char>(type[i]))) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < type.size() && (std::isalnum(static_cast<unsigned char>(type[end])) || type[end] == '_'))
            ++end;
        if (std::isupper(static_cast<unsigned char>(type[i])))
            names.emplace(type.substr(i, end - i));
        i = end;
    }
}

// A doc comment; each line of the documentation keeps its own line.
std::string binding_doc_comment(std::string_view doc)
{
    if (doc.find('\n') == std::string_view::npos)
        return fmt::format("  /** {} */\n", doc);
    std::string out = "  /**\n";
    for (std::size_t start = 0; start <= doc.size();) {
        auto end = std::min(doc.find('\n', start), doc.size());
        auto line = doc.substr(start, end - start);
        out += line.empty() ? "   *\n" : fmt::format("   * {}\n", line);
        start = end + 1;
    }
    return out + "   */\n";
}

} // namespace

std::set<std::string> referenced_types(std::span<CommandDescription const> catalogue)
{
    std::set<std::string> names;
    for (auto const& description : catalogue) {
        for (auto const& arg : description.args)
            add_named_types(arg.type, names);
        add_named_types(description.result, names);
    }
    return names;
}

std::string typescript_bindings(std::span<CommandDescription const> catalogue)
{
    std::string out;
    out += "// Generated from the command catalogue (target hostwarden_bindings). Do not edit.\n";
    bool any_fallible = std::any_of(catalogue.begin(), catalogue.end(), [](auto const& spec) { return spec.can_fail; });
    auto records = referenced_types(catalogue);
    bool channels = records.erase("Channel") > 0;
    std::string bridge = "invoke";
    if (any_fallible)
        bridge += ", wrapResult";
    if (channels)
        bridge = "type Channel, " + bridge;
    if (any_fallible)
        bridge += ", type Result";
    out += fmt::format("import {{ {} }} from './bridge';\n", bridge);
    if (!records.empty()) {
        out += "import type {\n";
        for (auto const& name : records)
            out += fmt::format("  {},\n", name);
        out += "} from './types.gen';\n";
    }
    out += "\nexport const commands = {\n";
    for (auto const& spec : catalogue) {
        std::string params, keys;
        // An optional argument may be left out only at the end; before a required one it is passed, null for none.
        auto trailing = spec.args.size();
        while (trailing > 0 && spec.args[trailing - 1].optional)
            --trailing;
        for (std::size_t i = 0; i < spec.args.size(); ++i) {
            auto const& arg = spec.args[i];
            if (!params.empty())
                params += ", ";
            params += fmt::format("{}{}: {}", identifier_for_key(arg.key), i >= trailing ? "?" : "", arg.type);
            if (!keys.empty())
                keys += ", ";
            auto param = identifier_for_key(arg.key);
            keys += param == arg.key ? std::string { arg.key } : fmt::format("{}: {}", arg.key, param);
        }
        auto call = keys.empty() ? fmt::format("invoke<{}>('{}')", spec.result, spec.name)
                                 : fmt::format("invoke<{}>('{}', {{ {} }})", spec.result, spec.name, keys);
        out += binding_doc_comment(spec.doc);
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
