/*
 * Fixes where an instance's profile and runtime records live below the data root, creates such
 * folders with a set mode, and loads a server's settings file. The path functions only join names
 * and do not touch the disk, so the result need not exist. Records share the id as their stem and
 * differ in the suffix, which the trash code relies on to find those that belong together.
 */
#include <ward/core/profile/instance_files.h>

#include "../model/utf8.h"
#include <cerrno>
#include <sys/stat.h>
#include <vector>
#include <ward/core/save/layout.h>
#include <ward/rt/atomic_file.h>

namespace ward::core {

namespace fs = std::filesystem;

fs::path instances_dir(fs::path const& data_root)
{
    return data_root / "instances";
}

fs::path profile_path(fs::path const& data_root, InstanceId id)
{
    return instances_dir(data_root) / (id.text() + ".json");
}

fs::path runtime_record_path(fs::path const& data_root, InstanceId id)
{
    return instances_dir(data_root) / (id.text() + ".runtime");
}

fs::path legacy_runtime_record_path(fs::path const& data_root, InstanceId id)
{
    return instances_dir(data_root) / (id.text() + ".runtime.json");
}

fs::path trash_dir(fs::path const& data_root)
{
    return instances_dir(data_root) / ".trash";
}

CoreErrorOr<void> create_private_directories(fs::path const& folder)
{
    // Walk up to the first folder that exists, then create the missing ones top-down.
    std::vector<fs::path> missing;
    // With only /a present, /a/b/c collects /a/b/c and then /a/b, which is why creation runs in
    // reverse. A relative path ends when its parent is empty.
    for (auto current = folder; !current.empty(); current = current.parent_path()) {
        struct stat info {};
        // stat follows links, so a link to a folder counts as an existing one. Folders that
        // already exist keep their mode.
        if (::stat(current.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                return fail(CoreError::io("could not create " + folder.string() + ": " + current.string() + " is not a folder", ENOTDIR));
            break;
        }
        if (errno != ENOENT)
            return fail(CoreError::io("could not create " + folder.string() + ": " + rt::errno_text(errno), errno));
        missing.push_back(current);
        // The parent of "/" is "/" again; without this the loop would not end.
        if (current == current.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST means something else created the folder since the check above.
        if (::mkdir(it->c_str(), instance_folder_mode) != 0 && errno != EEXIST)
            return fail(CoreError::io("could not create " + it->string() + ": " + rt::errno_text(errno), errno));
        // NB: mkdir applies the umask; the mode is set explicitly so a looser umask cannot widen it.
        if (::chmod(it->c_str(), instance_folder_mode) != 0)
            return fail(CoreError::io("could not set the mode of " + it->string() + ": " + rt::errno_text(errno), errno));
    }
    return {};
}

fs::path settings_ini_path(fs::path const& install_dir)
{
    return save::server_config_dir(install_dir) / "PalWorldSettings.ini";
}

CoreErrorOr<ini::IniDoc> load_settings_ini(fs::path const& path)
{
    auto bytes = TRY(rt::read_file(path));
    auto valid = utf8::valid_prefix_length(bytes);
    // The length of the valid prefix is also the offset of the first bad byte, which the message
    // reports.
    if (valid != bytes.size())
        return fail(CoreError::invalid_spec(fmt::format("{}: not valid UTF-8 at byte offset {}", path.string(), valid)));
    auto doc = ini::parse_settings_ini(bytes);
    if (!doc)
        return fail(CoreError::invalid_spec(fmt::format("{}: {}", path.string(), doc.error().message())));
    return std::move(doc).value();
}

} // namespace ward::core
