#pragma once

// The settings view's folder commands: the data folder, the log folder, and revealing a path in the file
// manager. Because the page can hand `path_reveal` any text, only paths inside folders the application owns (the
// data folder and every managed install folder) are revealed, compared by their canonical form.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <ward/core/model/instance_spec.h>
#include <ward/rt/error.h>

namespace hostwarden::folders {

/// The desktop's file manager as `path_reveal` drives it.
class FileManager {
public:
    virtual ~FileManager() = default;
    /// Shows the folder's contents.
    virtual ward::rt::ErrorOr<void> open_folder(std::filesystem::path const& folder) = 0;
    /// Shows the folder that holds the file, with the file selected where the file manager can do that.
    virtual ward::rt::ErrorOr<void> show_item(std::filesystem::path const& file) = 0;
};

/// The file manager of the desktop session: FileManager1.ShowItems on the session bus where one is offered,
/// otherwise `xdg-open` on the folder. Programs are started by absolute path with an argument list, never a shell.
std::shared_ptr<FileManager> desktop_file_manager();

/// The absolute path of a system program (`/usr/bin`, `/bin`, `/usr/local/bin`, in that order), so the search
/// path never decides which executable starts; none when it is not installed.
std::optional<std::filesystem::path> system_program_path(std::string_view name);

/// `data_folder_path`: the data folder as text.
std::string data_folder_path(std::filesystem::path const& data_root);
/// `logs_dir`: the data folder's `logs` folder as text; neither created nor checked.
std::string logs_dir(std::filesystem::path const& data_root);

/// The folders `path_reveal` may open: the data folder, then every instance's install folder in registry order.
std::vector<std::filesystem::path> reveal_roots(std::filesystem::path const& data_root,
                                                std::vector<ward::core::InstanceSpec> const& instances);

/// The body of `path_reveal`, blocking: a folder is opened, a file shown in its folder. A refusal is the
/// command's failure text (through to_cmd_err under "path_reveal"); nothing is opened then.
std::expected<void, std::string> reveal_blocking(std::string const& path_text, std::vector<std::filesystem::path> const& roots,
                                                 FileManager& file_manager);

} // namespace hostwarden::folders
