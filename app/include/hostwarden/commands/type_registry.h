#pragma once
// The descriptions of every record that crosses to the front end, from which its TypeScript types are generated
// (frontend/src/lib/types.gen.ts). A description says what the JSON form is: a record's members in wire order,
// a string union's names, or a tagged union's tag key and variants, each name spelled as it is written.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hostwarden::commands {

/// The JSON kinds of a member's value. Integers (u8 to u32) and doubles are both TypeScript `number`; they are
/// told apart so that a written sample can be held to its kind ("12" against "12.0").
enum class Scalar : std::uint8_t { String, Boolean, Integer, Double };

enum class Nullable : std::uint8_t { No, Yes };
enum class Repeat : std::uint8_t { One, List };

/// A member's value: a scalar or a registered type by name, alone or as a list, and whether it may be null.
struct ValueType {
    std::variant<Scalar, std::string> element;
    Repeat repeat { Repeat::One };
    Nullable nullable { Nullable::No };
};

ValueType text();
ValueType boolean();
/// u8, u16 and u32 alike: a JSON integer.
ValueType integer();
/// Every double is nullable: a value that is not finite is written as null.
ValueType f64();
ValueType named(std::string_view type_name);
ValueType list_of(ValueType element);
ValueType or_null(ValueType value);

/// Default-marked members are optional in the TypeScript types; the back end still writes every member.
enum class Presence : std::uint8_t { Always, OptionalInBindings };
/// A merged member: its tagged union's tag and variant members stand in the record itself, at its place.
enum class Placement : std::uint8_t { Own, Merged };

struct Member {
    std::string name;
    ValueType type;
    Presence presence { Presence::Always };
    Placement placement { Placement::Own };
    std::string doc;
};

Member member(std::string_view name, ValueType type, std::string_view doc = {});
/// A default-marked member: `name?:` in the TypeScript types.
Member defaulted(std::string_view name, ValueType type, std::string_view doc = {});
/// The members of a tagged union merged into the record, tag first.
Member merged(std::string_view name, std::string_view tagged_union);

struct RecordDef {
    std::vector<Member> members;
};

struct Variant {
    std::string name; // As written, e.g. "crash_loop", "readyToRestart", "Restart".
    std::vector<Member> members;
    std::string doc;
};

struct TaggedUnionDef {
    std::string tag;
    std::vector<Variant> variants;
};

struct StringUnionDef {
    std::vector<std::string> names; // As written.
};

/// One named front-end type.
struct TypeDescription {
    std::string name;
    std::string module_path;
    std::string doc; // One line.
    std::variant<RecordDef, TaggedUnionDef, StringUnionDef> definition;
};

TypeDescription record(std::string_view name, std::string_view module_path, std::string_view doc, std::vector<Member> members);
TypeDescription string_union(std::string_view name, std::string_view module_path, std::string_view doc, std::vector<std::string> names);
TypeDescription tagged_union(std::string_view name, std::string_view module_path, std::string_view doc, std::string_view tag,
    std::vector<Variant> variants);
Variant variant(std::string_view name, std::vector<Member> members = {}, std::string_view doc = {});

/// The descriptions in the order they are generated. A name is registered once.
class TypeRegistry {
public:
    /// Stops the program when the name is already registered: the registry is built from fixed tables.
    void add(TypeDescription description);

    std::span<TypeDescription const> types() const { return m_types; }
    TypeDescription const* find(std::string_view name) const;
    std::vector<std::string> names() const;
    /// One sentence per member or variant that refers to a type not registered; empty when all resolve.
    std::vector<std::string> unresolved_references() const;

private:
    std::vector<TypeDescription> m_types;
};

// The groups of descriptions, each in its records' order.
void add_instance_types(TypeRegistry&);
void add_app_types(TypeRegistry&);
void add_server_file_types(TypeRegistry&);
void add_event_types(TypeRegistry&);

/// The application's registry: instances and schedules, application records, server files, window and live
/// events. Built once.
TypeRegistry const& front_end_types();
/// The names of `front_end_types()`, for the command catalogue to check the types it refers to.
std::vector<std::string> registered_type_names();

/// The TypeScript text of a member's value ("string", "Spec[]", "number | null").
std::string typescript_type_text(ValueType const&);
/// The module frontend/src/lib/types.gen.ts: one declaration per type, then the `typeShapes` table.
std::string typescript_types(TypeRegistry const&);

} // namespace hostwarden::commands
