/*
 * Plans the install folder for a new server: its name becomes a slug that no registered instance
 * has taken, appended to the install root.
 */
#include <ward/instance/manager/create.h>

namespace ward::instance {

TakenSlugs collect_taken_slugs(std::map<core::InstanceId, InstanceEntry> const& entries)
{
    TakenSlugs taken;
    for (auto const& [id, entry] : entries)
        taken.insert(entry.spec.slug);
    return taken;
}

core::CoreErrorOr<std::filesystem::path> plan_install_dir(InstanceManager& manager, std::filesystem::path const& install_root, std::string_view name)
{
    TakenSlugs taken;
    {
        auto held = manager.lock_entries();
        taken = collect_taken_slugs(held.entries());
    }
    auto slug = unique_slug(slugify(name), taken);
    if (!slug)
        return core::fail(std::move(slug).error());
    // Nothing is reserved: the create picks its slug again under the change lock.
    return install_root / *slug;
}

} // namespace ward::instance
