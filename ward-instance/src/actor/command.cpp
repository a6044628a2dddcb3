#include <ward/instance/actor/command.h>

namespace ward::instance {

std::string_view command_kind_name(CommandKind kind)
{
    switch (kind) {
    case CommandKind::Install: return "Install";
    case CommandKind::Start: return "Start";
    case CommandKind::StopGraceful: return "StopGraceful";
    case CommandKind::StopForce: return "StopForce";
    case CommandKind::Update: return "Update";
    case CommandKind::SetRssThreshold: return "SetRssThreshold";
    case CommandKind::SetAutoRestart: return "SetAutoRestart";
    case CommandKind::Shutdown: return "Shutdown";
    }
    return "Install";
}

bool ActorCommand::is_stop_class() const
{
    auto k = kind();
    return k == CommandKind::StopGraceful || k == CommandKind::StopForce || k == CommandKind::Shutdown;
}

bool ActorCommand::is_runtime_setting() const
{
    auto k = kind();
    return k == CommandKind::SetRssThreshold || k == CommandKind::SetAutoRestart;
}

bool ActorCommand::touches_install() const
{
    auto k = kind();
    return k == CommandKind::Install || k == CommandKind::Start || k == CommandKind::Update;
}

std::string_view ActorCommand::operator_action() const
{
    switch (kind()) {
    case CommandKind::Install: return "Install";
    case CommandKind::Start: return "Start";
    case CommandKind::StopGraceful: return "Stop";
    case CommandKind::StopForce: return "Force stop";
    case CommandKind::Update: return get_if<command::Update>()->validate ? "Verify" : "Update";
    case CommandKind::SetRssThreshold: return "Changing the memory restart threshold";
    case CommandKind::SetAutoRestart: return "Changing automatic restart";
    case CommandKind::Shutdown: return "Shutting the server down";
    }
    return "This command";
}

} // namespace ward::instance
