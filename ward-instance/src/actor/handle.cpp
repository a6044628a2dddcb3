#include <ward/instance/actor/handle.h>

namespace ward::instance {

void publish_spec(ActorHandle const& handle, core::InstanceSpec spec)
{
    handle.spec_sender->set(std::move(spec));
}

void publish_spec_swap(ActorHandle const& handle, core::InstanceSpec spec)
{
    publish_spec(handle, std::move(spec));
}

void publish_saved_settings(ActorHandle const& handle, core::ini::IniDoc document)
{
    handle.settings_sender->set(SavedSettings { std::move(document) });
}

ActorHandle clone_actor_handle(ActorHandle const& handle)
{
    return handle;
}

} // namespace ward::instance
