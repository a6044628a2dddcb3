/*
 * Answers the SOAP control actions of a pretend internet gateway from memory, without opening a
 * port anywhere. A request's action name and body go to Gateway::soap, which picks arguments out
 * of the body by text search, consults the configured refusals and the mapping table, and wraps
 * the result or a UPnP error in a SOAP envelope. Gateway::state reports the same table and the
 * attempt counters as JSON, under the same lock. The device description is fixed text that
 * advertises the service whose actions are answered here.
 */
#include "gateway.h"

#include <optional>

namespace fake_igd {

namespace {

// Must stay equal to the WANIPConnection serviceType in root_description, since clients take the
// type from there and expect it as the namespace of the replies.
constexpr char const* service_type = "urn:schemas-upnp-org:service:WANIPConnection:1";

std::string envelope(std::string const& inner)
{
    return std::string { "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" }
        + inner + "</s:Body></s:Envelope>\r\n";
}

// `values` goes in as it stands, so callers pass finished XML elements; left out, it gives the
// empty response that adding and deleting return.
Answer response(std::string const& action, std::string const& values = {})
{
    return { 200, envelope("<u:" + action + "Response xmlns:u=\"" + service_type + "\">" + values + "</u:" + action + "Response>") };
}

// The status is 500 for every fault, as SOAP over HTTP has it; the UPnP `code` travels only inside
// the errorCode element.
Answer fault(int code, std::string const& description)
{
    return { 500, envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
                           "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>"
                           + std::to_string(code) + "</errorCode><errorDescription>" + description + "</errorDescription></UPnPError></detail></s:Fault>") };
}

// Nullopt covers a missing, non-numeric or out-of-range port alike: a missing one arrives as an
// empty string, on which stoul throws.
std::optional<std::uint16_t> port_argument(std::string const& body)
{
    auto const text = soap_argument(body, "NewExternalPort");
    try {
        auto const value = std::stoul(text);
        // Checked before the cast, which would otherwise turn 65537 into port 1. A "-1" wraps to a
        // huge value in stoul and is refused here too.
        if (value == 0 || value > 65535)
            return std::nullopt;
        return static_cast<std::uint16_t>(value);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

// Finds only a bare tag, without prefix or attributes, and takes its first occurrence. An absent
// or unclosed element gives the same empty string as an empty one.
std::string soap_argument(std::string const& body, std::string const& name)
{
    auto const open = body.find("<" + name + ">");
    if (open == std::string::npos)
        return {};
    // The 2 counts the angle brackets: in "<NewProtocol>UDP</NewProtocol>" the value starts at 0 +
    // 11 + 2 = 13 and the closing tag is at 16, leaving "UDP".
    auto const start = open + name.size() + 2;
    auto const close = body.find("</" + name + ">", start);
    if (close == std::string::npos)
        return {};
    return body.substr(start, close - start);
}

Answer Gateway::soap(std::string const& action, std::string const& body)
{
    std::lock_guard lock { m_lock };
    if (action == "GetStatusInfo")
        return response(action, "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE</NewLastConnectionError>"
                                "<NewUptime>3600</NewUptime>");
    if (action == "GetExternalIPAddress")
        return response(action, "<NewExternalIPAddress>93.184.216.34</NewExternalIPAddress>");
    // Parsed ahead of the dispatch but not judged yet: each action decides what a missing port
    // means, and an unknown action still ends in 401.
    auto const port = port_argument(body);
    auto const protocol = soap_argument(body, "NewProtocol");
    if (action == "AddPortMapping") {
        // Counted before any check, so refused attempts show up in the total as well.
        ++m_adds;
        if (!port || (protocol != "UDP" && protocol != "TCP"))
            return fault(402, "Invalid Args");
        if (m_faults.refused_maps.contains(*port))
            return fault(718, "ConflictInMappingEntry");
        // Stays 0 when the lease is missing or unreadable; that does not fail the request.
        std::uint32_t lease = 0;
        try {
            lease = static_cast<std::uint32_t>(std::stoul(soap_argument(body, "NewLeaseDuration")));
        } catch (...) {
        }
        // Protocol and port form the key together, so UDP and TCP on one port are separate
        // entries, while a repeated add replaces the client, description and lease.
        m_mappings[{ protocol, *port }] = Mapping { soap_argument(body, "NewInternalClient"), soap_argument(body, "NewPortMappingDescription"), lease };
        return response(action);
    }
    if (action == "DeletePortMapping") {
        ++m_deletes;
        if (!port)
            return fault(402, "Invalid Args");
        // Comes before the erase, so a refused unmap leaves the mapping in the table and visible
        // in state().
        if (m_faults.refuse_every_unmap || m_faults.refused_unmaps.contains(*port))
            return fault(501, "ActionFailed");
        if (m_mappings.erase({ protocol, *port }) == 0)
            return fault(714, "NoSuchEntryInArray");
        return response(action);
    }
    if (action == "GetSpecificPortMappingEntry") {
        // Without a valid port the lookup counts as not found, giving 714 here rather than the 402
        // of the other two actions.
        auto found = port ? m_mappings.find({ protocol, *port }) : m_mappings.end();
        if (found == m_mappings.end())
            return fault(714, "NoSuchEntryInArray");
        return response(action, "<NewInternalPort>" + std::to_string(*port) + "</NewInternalPort><NewInternalClient>" + found->second.client
                                    + "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" + found->second.description
                                    + "</NewPortMappingDescription><NewLeaseDuration>" + std::to_string(found->second.lease) + "</NewLeaseDuration>");
    }
    return fault(401, "Invalid Action");
}

nlohmann::json Gateway::state() const
{
    std::lock_guard lock { m_lock };
    // Made an array explicitly so that an empty table is reported as [] and not as null.
    auto mappings = nlohmann::json::array();
    for (auto const& [key, mapping] : m_mappings)
        mappings.push_back({ { "port", key.second }, { "protocol", key.first }, { "client", mapping.client }, { "lease", mapping.lease },
                             { "description", mapping.description } });
    return { { "mappings", mappings }, { "adds", m_adds }, { "deletes", m_deletes } };
}

std::string root_description()
{
    return R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>fake-igd</friendlyName>
<manufacturer>Hostwarden test fixtures</manufacturer>
<modelName>fake-igd</modelName>
<UDN>uuid:5d3c2e1a-0f4b-4a7e-9c61-fa6e1d000001</UDN>
<deviceList>
<device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<friendlyName>WANDevice</friendlyName>
<UDN>uuid:5d3c2e1a-0f4b-4a7e-9c61-fa6e1d000002</UDN>
<serviceList>
<service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<SCPDURL>/WANCfg.xml</SCPDURL>
<controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL>
</service>
</serviceList>
<deviceList>
<device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<friendlyName>WANConnectionDevice</friendlyName>
<UDN>uuid:5d3c2e1a-0f4b-4a7e-9c61-fa6e1d000003</UDN>
<serviceList>
<service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<SCPDURL>/WANIPCn.xml</SCPDURL>
<controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL>
</service>
</serviceList>
</device>
</deviceList>
</device>
</deviceList>
</device>
</root>
)";
}

} // namespace fake_igd
