/*
 * Supplies the model tests with one complete instance spec that they copy and then break or trim a
 * field at a time.
 */
#pragma once

#include <ward/core/model/instance_spec.h>

namespace ward::core::testing {

// The parse result is dereferenced unchecked, so the text must be a well-formed UUID literal.
inline Uuid uuid_of(char const* text)
{
    return *Uuid::parse(text);
}

/// A spec that passes every rule.
inline InstanceSpec valid_spec()
{
    InstanceSpec spec;
    // Has to be a version 7 id, as validation refuses a version 4 one.
    spec.id = InstanceId { uuid_of("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b") };
    spec.name = "Palworld on the hill";
    spec.slug = "hill-1";
    spec.install_dir = "/srv/palworld/hill";
    spec.ports = { 8211, 27015, 8212 };
    spec.max_players = 16;
    spec.public_lobby = false;
    spec.admin_password = "correct horse";
    spec.extra_launch_flags = { "-useperfthreads" };
    spec.rss_restart_mb = 12000;
    // The two ids must differ and not be nil, or validation refuses the schedule.
    spec.schedule = {
        { uuid_of("0190a6b2-0000-4000-8000-000000000001"), "0 4 * * *", TaskAction::restart(), true },
        { uuid_of("0190a6b2-0000-4000-8000-000000000002"), "55 3 * * *", TaskAction::announce("restart in 5 minutes"), true },
    };
    spec.update_policy = { true, 300 };
    return spec;
}

} // namespace ward::core::testing
