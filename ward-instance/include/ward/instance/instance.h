#pragma once

// ward::instance: one actor per game server (`actor/`: start, supervision, watchdogs, crash recovery, stop,
// verified kill, updates), the manager that owns the actors (`manager/`), and their schedules (`schedule/`).
// An actor holds every outside effect through a seam: `ward::proc::ProcessControl` for processes,
// `ward::core::ControlPlane` for the REST API, `ward::core::SteamOps` for SteamCMD, `ward::core::Notifier` for
// notifications and `ward::rt::Clock` for time.

namespace ward::instance {
} // namespace ward::instance
