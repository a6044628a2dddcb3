#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <hostwarden/commands/type_registry.h>

namespace hostwarden::commands {

ValueType text() { return { Scalar::String }; }
ValueType boolean() { return { Scalar::Boolean }; }
ValueType integer() { return { Scalar::Integer }; }
ValueType f64() { return { Scalar::Double, Repeat::One, Nullable::Yes }; }
ValueType named(std::string_view type_name) { return { std::string { type_name } }; }

ValueType list_of(ValueType element)
{
    // NB: a list's elements are never null on this wire; a description that asks for it is a mistake in a table.
    if (element.nullable == Nullable::Yes || element.repeat == Repeat::List) {
        std::fprintf(stderr, "A list of nullable values or of lists cannot be described.\n");
        std::abort();
    }
    element.repeat = Repeat::List;
    element.nullable = Nullable::No;
    return element;
}

ValueType or_null(ValueType value)
{
    value.nullable = Nullable::Yes;
    return value;
}

Member member(std::string_view name, ValueType type, std::string_view doc)
{
    return { std::string { name }, std::move(type), Presence::Always, Placement::Own, std::string { doc } };
}

Member defaulted(std::string_view name, ValueType type, std::string_view doc)
{
    return { std::string { name }, std::move(type), Presence::OptionalInBindings, Placement::Own, std::string { doc } };
}

Member merged(std::string_view name, std::string_view tagged_union)
{
    return { std::string { name }, named(tagged_union), Presence::Always, Placement::Merged, {} };
}

TypeDescription record(std::string_view name, std::string_view module_path, std::string_view doc, std::vector<Member> members)
{
    return { std::string { name }, std::string { module_path }, std::string { doc }, RecordDef { std::move(members) } };
}

TypeDescription string_union(std::string_view name, std::string_view module_path, std::string_view doc, std::vector<std::string> names)
{
    return { std::string { name }, std::string { module_path }, std::string { doc }, StringUnionDef { std::move(names) } };
}

TypeDescription tagged_union(std::string_view name, std::string_view module_path, std::string_view doc, std::string_view tag,
    std::vector<Variant> variants)
{
    return { std::string { name }, std::string { module_path }, std::string { doc }, TaggedUnionDef { std::string { tag }, std::move(variants) } };
}

Variant variant(std::string_view name, std::vector<Member> members, std::string_view doc)
{
    return { std::string { name }, std::move(members), std::string { doc } };
}

void TypeRegistry::add(TypeDescription description)
{
    if (find(description.name)) {
        std::fprintf(stderr, "The front-end type %s is registered twice.\n", description.name.c_str());
        std::abort();
    }
    m_types.push_back(std::move(description));
}

TypeDescription const* TypeRegistry::find(std::string_view name) const
{
    for (auto const& type : m_types)
        if (type.name == name)
            return &type;
    return nullptr;
}

std::vector<std::string> TypeRegistry::names() const
{
    std::vector<std::string> out;
    out.reserve(m_types.size());
    for (auto const& type : m_types)
        out.push_back(type.name);
    return out;
}

namespace {

void check_members(TypeRegistry const& registry, std::string_view owner, std::span<Member const> members, std::vector<std::string>& out)
{
    for (auto const& m : members) {
        auto const* name = std::get_if<std::string>(&m.type.element);
        if (!name)
            continue;
        auto const* target = registry.find(*name);
        if (!target)
            out.push_back(fmt::format("{}.{} refers to {}, which is not registered.", owner, m.name, *name));
        else if (m.placement == Placement::Merged && !std::holds_alternative<TaggedUnionDef>(target->definition))
            out.push_back(fmt::format("{}.{} merges {}, which is not a tagged union.", owner, m.name, *name));
    }
}

} // namespace

std::vector<std::string> TypeRegistry::unresolved_references() const
{
    std::vector<std::string> out;
    for (auto const& type : m_types) {
        if (auto const* record = std::get_if<RecordDef>(&type.definition))
            check_members(*this, type.name, record->members, out);
        else if (auto const* tagged = std::get_if<TaggedUnionDef>(&type.definition))
            for (auto const& variant : tagged->variants)
                check_members(*this, fmt::format("{}::{}", type.name, variant.name), variant.members, out);
    }
    return out;
}

TypeRegistry const& front_end_types()
{
    static TypeRegistry const registry = [] {
        TypeRegistry built;
        add_instance_types(built);
        add_app_types(built);
        add_server_file_types(built);
        add_event_types(built);
        return built;
    }();
    return registry;
}

std::vector<std::string> registered_type_names() { return front_end_types().names(); }

} // namespace hostwarden::commands
