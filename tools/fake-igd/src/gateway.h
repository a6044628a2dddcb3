#pragma once
// The gateway's state and its answers to the WANIPConnection actions, apart from any socket: a SOAP request's
// action and arguments in, an HTTP status and a SOAP body out.

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

namespace fake_igd {

/// What the gateway was told to refuse.
struct Faults {
    std::set<std::uint16_t> refused_maps;
    std::set<std::uint16_t> refused_unmaps;
    bool refuse_every_unmap { false };
    bool silent { false };
};

struct Mapping {
    std::string client;
    std::string description;
    std::uint32_t lease { 0 };
};

/// An HTTP status and body.
struct Answer {
    int status { 200 };
    std::string body;
};

class Gateway {
public:
    explicit Gateway(Faults faults)
        : m_faults(std::move(faults))
    {
    }

    /// `action` is the part of SOAPAction after '#'; `body` the SOAP envelope.
    Answer soap(std::string const& action, std::string const& body);
    nlohmann::json state() const;
    Faults const& faults() const { return m_faults; }

private:
    Faults m_faults;
    mutable std::mutex m_lock;
    std::map<std::pair<std::string, std::uint16_t>, Mapping> m_mappings; // (protocol, external port).
    int m_adds { 0 };
    int m_deletes { 0 };
};

/// The device description that miniupnpc and other IGD clients read.
std::string root_description();

/// The text of the first <name>…</name> element of a SOAP body, empty when there is none.
std::string soap_argument(std::string const& body, std::string const& name);

} // namespace fake_igd
