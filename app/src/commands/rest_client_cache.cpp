#include <hostwarden/commands/rest_client_cache.h>

#include <ward/api/rest_client.h>

namespace hostwarden::commands {

RestClientCache::RestClientCache(std::shared_ptr<ward::proc::RestListenerProofs> proofs)
    : m_build([proofs = std::move(proofs)](ward::core::InstanceSpec const& spec) {
        return ward::api::box_rest_client(spec, proofs ? proofs->for_instance(spec.id) : nullptr);
    })
{
}

RestClientCache::RestClientCache(Build build)
    : m_build(std::move(build))
{
}

ward::core::ControlPlaneHandle RestClientCache::client_for(ward::core::InstanceSpec const& spec)
{
    std::lock_guard lock { m_mutex };
    auto found = m_entries.find(spec.id);
    if (found != m_entries.end() && found->second.rest_port == spec.ports.rest && found->second.admin_password == spec.admin_password)
        return found->second.client;
    // NB: building a client sends nothing, so holding the lock here never spans a request.
    auto client = m_build(spec);
    m_entries.insert_or_assign(spec.id, Entry { spec.ports.rest, spec.admin_password, client });
    return client;
}

void RestClientCache::forget(ward::core::InstanceId id)
{
    ward::core::ControlPlaneHandle dropped;
    {
        std::lock_guard lock { m_mutex };
        auto found = m_entries.find(id);
        if (found == m_entries.end())
            return;
        dropped = std::move(found->second.client);
        m_entries.erase(found);
    }
    // The client is released outside the lock: its end may close a connection.
}

} // namespace hostwarden::commands
