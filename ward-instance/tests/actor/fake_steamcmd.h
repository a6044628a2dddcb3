#pragma once

// Test support: the real SteamCMD operations over the fake SteamCMD (tools/fake-steamcmd), placed in its folder
// beforehand so the bootstrap finds it usable and downloads nothing. `settings` is the text of its
// fake-steamcmd.cfg; `write_fake_steamcmd_settings` changes it between runs.

#include <filesystem>
#include <memory>
#include <string>
#include <ward/steam/steamcmd_ops.h>
#include <ward/testing/files.h>

namespace ward::instance::testing {

namespace fs = std::filesystem;

inline void write_fake_steamcmd_settings(fs::path const& steamcmd_dir, std::string const& settings)
{
    ward::testing::write_text(steamcmd_dir / "fake-steamcmd.cfg", settings);
}

/// A SteamCMD folder already holding the fake SteamCMD, so the bootstrap finds it usable and downloads nothing.
inline std::shared_ptr<steam::SteamCmdOps> fake_steamcmd(fs::path const& steamcmd_dir, std::string const& settings, steam::RunnerPolicy runner = {})
{
    fs::create_directories(steamcmd_dir / "linux32");
    fs::copy_file(WARD_FAKE_STEAMCMD, steamcmd_dir / "linux32" / "steamcmd");
    ward::testing::write_text(steamcmd_dir / "steamcmd.sh", "#!/bin/sh\nexec \"$(dirname \"$0\")/linux32/steamcmd\" \"$@\"\n");
    for (auto const& program : { steamcmd_dir / "linux32" / "steamcmd", steamcmd_dir / "steamcmd.sh" })
        fs::permissions(program, fs::perms::owner_all, fs::perm_options::replace);
    write_fake_steamcmd_settings(steamcmd_dir, settings);
    steam::SteamCmdOptions options;
    options.steamcmd_dir = steamcmd_dir;
    options.runner = steam::make_confined_runner(runner);
    options.free_space_probe = [](fs::path const&) -> steam::SteamOr<std::uint64_t> { return std::uint64_t { 1 } << 40; };
    options.download_origin = "http://127.0.0.1:9"; // Never reached: the program is already there.
    options.progress_tick = std::chrono::milliseconds { 10 };
    return steam::SteamCmdOps::create(std::move(options));
}

} // namespace ward::instance::testing
