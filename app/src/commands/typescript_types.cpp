#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <hostwarden/commands/type_registry.h>

namespace hostwarden::commands {

namespace {

std::string_view scalar_text(Scalar scalar)
{
    switch (scalar) {
    case Scalar::String:
        return "string";
    case Scalar::Boolean:
        return "boolean";
    case Scalar::Integer:
    case Scalar::Double:
        return "number";
    }
    return "unknown";
}

// Doc texts go into block comments; one that could end the comment is a mistake in a table.
std::string type_doc_comment(std::string_view doc)
{
    if (doc.find("*/") != std::string_view::npos) {
        std::fprintf(stderr, "A front-end type's documentation holds \"*/\": %.*s\n", static_cast<int>(doc.size()), doc.data());
        std::abort();
    }
    return fmt::format("/** {} */", doc);
}

std::string field_text(Member const& m)
{
    return fmt::format("{}{}: {}", m.name, m.presence == Presence::OptionalInBindings ? "?" : "", typescript_type_text(m.type));
}

// `{ tag: 'name'; a: string; b: number }`, the variant's members after the tag.
std::string variant_object(std::string_view tag, Variant const& v)
{
    std::string out = fmt::format("{{ {}: '{}'", tag, v.name);
    for (auto const& m : v.members) {
        out += "; ";
        if (!m.doc.empty())
            out += type_doc_comment(m.doc) + " ";
        out += field_text(m);
    }
    return out + " }";
}

void write_record(std::string& out, TypeDescription const& type, RecordDef const& record)
{
    std::string body;
    std::vector<std::string> merged_unions;
    for (auto const& m : record.members) {
        if (m.placement == Placement::Merged) {
            merged_unions.push_back(std::get<std::string>(m.type.element));
            continue;
        }
        if (!m.doc.empty())
            body += fmt::format("  {}\n", type_doc_comment(m.doc));
        body += fmt::format("  {};\n", field_text(m));
    }
    if (merged_unions.empty()) {
        out += fmt::format("export interface {} {{\n{}}}\n", type.name, body);
        return;
    }
    out += fmt::format("export type {} = {{\n{}}}", type.name, body);
    for (auto const& name : merged_unions)
        out += fmt::format(" & {}", name);
    out += ";\n";
}

void write_tagged_union(std::string& out, TypeDescription const& type, TaggedUnionDef const& tagged)
{
    out += fmt::format("export type {} =\n", type.name);
    for (auto const& v : tagged.variants) {
        if (!v.doc.empty())
            out += fmt::format("  {}\n", type_doc_comment(v.doc));
        out += fmt::format("  | {}\n", variant_object(tagged.tag, v));
    }
    out.back() = ';';
    out += "\n";
}

void write_string_union(std::string& out, TypeDescription const& type, StringUnionDef const& names)
{
    std::string alternatives;
    for (auto const& name : names.names)
        alternatives += fmt::format("{}'{}'", alternatives.empty() ? "" : " | ", name);
    out += fmt::format("export type {} = {};\n", type.name, alternatives);
}

std::string member_shape(Member const& m)
{
    if (m.placement == Placement::Merged)
        return fmt::format("['{}', '{}', 'merged']", m.name, typescript_type_text(m.type));
    return fmt::format("['{}', '{}']", m.name, typescript_type_text(m.type));
}

std::string member_shapes(std::span<Member const> members)
{
    std::string out;
    for (auto const& m : members)
        out += fmt::format("{}{}", out.empty() ? "" : ", ", member_shape(m));
    return "[" + out + "]";
}

void write_shape(std::string& out, TypeDescription const& type)
{
    if (auto const* record = std::get_if<RecordDef>(&type.definition)) {
        out += fmt::format("  {}: {{\n    kind: 'record',\n    members: [\n", type.name);
        for (auto const& m : record->members)
            out += fmt::format("      {},\n", member_shape(m));
        out += "    ],\n  },\n";
    } else if (auto const* tagged = std::get_if<TaggedUnionDef>(&type.definition)) {
        out += fmt::format("  {}: {{\n    kind: 'tagged',\n    tag: '{}',\n    variants: [\n", type.name, tagged->tag);
        for (auto const& v : tagged->variants)
            out += fmt::format("      ['{}', {}],\n", v.name, member_shapes(v.members));
        out += "    ],\n  },\n";
    } else {
        std::string names;
        for (auto const& name : std::get<StringUnionDef>(type.definition).names)
            names += fmt::format("{}'{}'", names.empty() ? "" : ", ", name);
        out += fmt::format("  {}: {{ kind: 'names', names: [{}] }},\n", type.name, names);
    }
}

constexpr std::string_view shape_types = R"(/** A member as [key, type]; 'merged' marks a tagged union whose tag and members stand in the record at its place. */
export type MemberShape = readonly [key: string, type: string] | readonly [key: string, type: string, placement: 'merged'];

/** The JSON form of one type: a record's members in written order, a tagged union's tag and variants, a string union's names. */
export type TypeShape =
  | { readonly kind: 'record'; readonly members: readonly MemberShape[] }
  | { readonly kind: 'tagged'; readonly tag: string; readonly variants: readonly (readonly [name: string, members: readonly MemberShape[]])[] }
  | { readonly kind: 'names'; readonly names: readonly string[] };
)";

} // namespace

std::string typescript_type_text(ValueType const& value)
{
    std::string out;
    if (auto const* scalar = std::get_if<Scalar>(&value.element))
        out = scalar_text(*scalar);
    else
        out = std::get<std::string>(value.element);
    if (value.repeat == Repeat::List)
        out += "[]";
    if (value.nullable == Nullable::Yes)
        out += " | null";
    return out;
}

std::string typescript_types(TypeRegistry const& registry)
{
    std::string out = "// Generated from the front-end type registry (target hostwarden_types). Do not edit.\n";
    for (auto const& type : registry.types()) {
        out += fmt::format("\n{}\n", type_doc_comment(type.doc));
        if (auto const* record = std::get_if<RecordDef>(&type.definition))
            write_record(out, type, *record);
        else if (auto const* tagged = std::get_if<TaggedUnionDef>(&type.definition))
            write_tagged_union(out, type, *tagged);
        else
            write_string_union(out, type, std::get<StringUnionDef>(type.definition));
    }
    out += "\n";
    out += shape_types;
    out += "\n/** The JSON form of every type above, in the same order. */\nexport const typeShapes = {\n";
    for (auto const& type : registry.types())
        write_shape(out, type);
    out += "} as const satisfies Readonly<Record<string, TypeShape>>;\n";
    return out;
}

} // namespace hostwarden::commands
