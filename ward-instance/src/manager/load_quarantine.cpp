/*
 * Compares the stored specs pair by pair and collects, for each instance id in conflict, the text
 * that says why it is quarantined. Two things count as a conflict: one install directory under two
 * profiles, as judged by the caller's same_folder, and a port used by both. Each side gets a
 * message written from its own point of view, and the messages for one id are joined into one
 * string. An id that is absent from the result had no conflict with a different id.
 */
#include <ward/instance/manager/load_quarantine.h>

#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <optional>

namespace ward::instance {

namespace {

struct LabelledPort {
    std::string_view label;
    std::uint16_t port;
};

std::array<LabelledPort, 3> labelled_ports(core::InstanceSpec const& spec)
{
    return { LabelledPort { "game", spec.ports.game }, LabelledPort { "query", spec.ports.query }, LabelledPort { "REST", spec.ports.rest } };
}

struct PortClash {
    std::uint16_t port;
    // Both labels view string literals, so they outlive the arrays they were copied out of.
    std::string_view a_label;
    std::string_view b_label;
};

/// The first of a's ports, in label order, that equals one of b's, with the first of b's that it equals.
std::optional<PortClash> first_port_clash(core::InstanceSpec const& a, core::InstanceSpec const& b)
{
    // With a on 8211/27015/8212 and b on 27015/8212/9000, a's game port matches nothing and a's
    // query port meets b's game port, so the result is 27015, "query", "game". The second clash,
    // on 8212, is not reported.
    for (auto const& mine : labelled_ports(a))
        for (auto const& theirs : labelled_ports(b))
            if (mine.port == theirs.port)
                return PortClash { mine.port, mine.label, theirs.label };
    return std::nullopt;
}

} // namespace

void append_quarantine_reason(QuarantineReasons& reasons, core::InstanceId id, std::string_view reason)
{
    // try_emplace leaves a text that is already there untouched, so a later reason has to be added
    // behind it.
    auto [at, inserted] = reasons.try_emplace(id, reason);
    if (!inserted) {
        at->second += ' ';
        at->second += reason;
    }
}

QuarantineReasons quarantine_reasons(std::vector<core::InstanceSpec> const& specs, SameFolder const& same_folder)
{
    QuarantineReasons reasons;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        // Starting at i + 1 visits each pair once: three specs give (0,1), (0,2) and (1,2). If all
        // three share a folder, each ends up with two reasons.
        for (std::size_t j = i + 1; j < specs.size(); ++j) {
            auto const& a = specs[i];
            auto const& b = specs[j];
            if (a.id == b.id)
                continue;
            if (same_folder(a.install_dir, b.install_dir)) {
                // The pair is run through in both orders, so each profile's message opens with its
                // own slug and directory.
                for (auto [x, y] : { std::pair { &a, &b }, std::pair { &b, &a } })
                    append_quarantine_reason(reasons, x->id,
                        fmt::format("{} and {} are saved over the same install directory ({} / {}). This profile is quarantined: starting, repairing, "
                                    "restoring, migrating and backups are refused because two writers would corrupt the world. Delete one profile — its "
                                    "install directory is left on disk — then restart Hostwarden.",
                            x->slug, y->slug, x->install_dir.string(), y->install_dir.string()));
            }
            // This is no alternative to the folder check: a pair that shares both a folder and a
            // port gets both reasons.
            if (auto clash = first_port_clash(a, b)) {
                struct Side {
                    core::InstanceSpec const* spec;
                    std::string_view label;
                };
                // Each label travels with its spec when the sides are swapped; otherwise b's
                // message would name a's kind of port as its own.
                for (auto [x, y] : { std::pair { Side { &a, clash->a_label }, Side { &b, clash->b_label } },
                         std::pair { Side { &b, clash->b_label }, Side { &a, clash->a_label } } })
                    append_quarantine_reason(reasons, x.spec->id,
                        fmt::format("{}'s {} port {} is also {}'s {} port. Both profiles are quarantined because a server answering that socket cannot be "
                                    "attributed safely to either install. Give one profile a disjoint game/query/REST port triple, then restart Hostwarden.",
                            x.spec->slug, x.label, clash->port, y.spec->slug, y.label));
            }
        }
    }
    return reasons;
}

} // namespace ward::instance
