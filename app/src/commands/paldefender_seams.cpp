#include <hostwarden/commands/paldefender_seams.h>

#include <hostwarden/error/message_dialog.h>

namespace hostwarden::commands {

namespace {

bool confirm_archive(error::MessageDialogs* dialogs, std::filesystem::path const& archive)
{
    if (!dialogs)
        return false;
    error::MessageDialogRequest request;
    request.title = "Install PalDefender from this file?";
    request.message = "Hostwarden is about to install PalDefender from a file outside its own PalDefender folder:\n\n" + archive.string()
        + "\n\nThis writes d3d9.dll and PalDefender.dll into the server's binaries, and the server loads them the next time it starts. Only "
          "continue if you chose this file yourself.";
    request.kind = error::MessageKind::Warning;
    request.affirmative_label = "Install";
    request.negative_label = "Cancel";
    return dialogs->show(request);
}

} // namespace

PalDefenderSeams application_paldefender_seams(error::MessageDialogs* dialogs)
{
    return PalDefenderSeams {
        .source = paldefender_gh::application_release_source(),
        .platform = ward::core::save::host_server_platform,
        .confirm_outside_archive = [dialogs](std::filesystem::path const& archive) { return confirm_archive(dialogs, archive); },
    };
}

} // namespace hostwarden::commands
