#pragma once
// The UPnP client over miniupnpc: an SSDP search from any local address, the first valid connected gateway
// (`UPNP_GetValidIGD` answering 1), and its WANIPConnection or WANPPPConnection control URL; or one router again,
// searched for by its unique device name.

#include "../upnp_client.h"

#include <chrono>
#include <memory>

namespace hostwarden::netcfg {

/// `search_budget` bounds the whole SSDP search.
std::unique_ptr<UpnpClient> miniupnpc_client(std::chrono::milliseconds search_budget = std::chrono::seconds { 10 });

} // namespace hostwarden::netcfg
