// The walk an import or a create makes over an install's files, on a full-size fake install (about 31,000 files in
// the layout a dedicated server ships with, plus 5,000 saved-data files it leaves out), beside find(1) asked the
// same question. Run by scripts/bench.sh install-tree; the tree is made once per run under $TMPDIR and removed.
//
// Reported per benchmark: the median, min and max of the repetitions, files per run, and the one-minute load
// average while it ran.

#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <hostwarden/install_root_acl/install_tree.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <ward/rt/unique_fd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct FakeInstall {
    fs::path top;
    fs::path install;
    std::size_t walked_files { 0 };
    std::size_t left_out_files { 0 };

    FakeInstall()
    {
        auto const base = fs::temp_directory_path() / "hostwarden-install-tree-XXXXXX";
        std::string pattern = base.string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        top = pattern;
        install = top / "palworld";
        lay_out();
    }
    ~FakeInstall()
    {
        std::error_code ignored;
        fs::remove_all(top, ignored);
    }
    FakeInstall(FakeInstall const&) = delete;
    FakeInstall& operator=(FakeInstall const&) = delete;

    void file(fs::path const& relative, bool walked = true)
    {
        auto const path = install / relative;
        fs::create_directories(path.parent_path());
        std::ofstream { path } << "x";
        ::chmod(path.c_str(), 0644);
        (walked ? walked_files : left_out_files) += 1;
    }

    // Names as a packaged server has them, in the counts of a full install: tens of thousands of small files.
    void lay_out()
    {
        file("PalServer.sh");
        file("DefaultPalWorldSettings.ini");
        file("linux64/steamclient.so");
        file("steamapps/appmanifest_2394010.acf");
        file("steamapps/libraryfolders.vdf");
        file("Pal/Binaries/Linux/PalServer-Linux-Shipping");
        file("Pal/Binaries/Linux/libsteam_api.so");
        file("Pal/Content/Paks/Pal-LinuxServer.pak");
        file("Engine/Binaries/Linux/libtbb.so.2");
        for (int lib = 0; lib < 30; ++lib)
            for (auto const* name : { "lib.so", "lib.so.1", "LICENSE" })
                file(fmt::format("Engine/Binaries/ThirdParty/Lib{}/Linux/x86_64-unknown-linux-gnu/{}", lib, name));
        for (int plugin = 0; plugin < 200; ++plugin) {
            auto const folder = fmt::format("Engine/Plugins/Group{}/Plugin{}", plugin % 12, plugin);
            file(folder + fmt::format("/Plugin{}.uplugin", plugin));
            file(folder + "/Binaries/Linux/libUnrealServer-Plugin.so");
            file(folder + "/Binaries/Linux/UnrealServer.modules");
            for (int part = 0; part < 4; ++part)
                for (int asset = 0; asset < 10; ++asset)
                    file(folder + fmt::format("/Content/Part{}/Asset{}.uasset", part, asset));
            file(folder + "/Resources/Icon128.png");
        }
        for (int folder = 0; folder < 50; ++folder)
            for (int asset = 0; asset < 200; ++asset)
                file(fmt::format("Engine/Content/Area{}/Sub{}/Item{}.uasset", folder, asset % 8, asset));
        for (int folder = 0; folder < 100; ++folder)
            for (int asset = 0; asset < 100; ++asset)
                file(fmt::format("Pal/Content/Pal/Folder{}/Sub{}/Asset{}.uexp", folder, asset % 5, asset));
        for (int plugin = 0; plugin < 50; ++plugin)
            for (int asset = 0; asset < 40; ++asset)
                file(fmt::format("Pal/Plugins/PalPlugin{}/Content/Asset{}.uasset", plugin, asset));
        for (int world = 0; world < 50; ++world)
            for (int player = 0; player < 100; ++player)
                file(fmt::format("Pal/Saved/SaveGames/0/World{}/Players/{:08X}.sav", world, player), false);
        for (auto const& entry : fs::recursive_directory_iterator { install })
            if (entry.is_directory())
                ::chmod(entry.path().c_str(), 0755);
    }
};

FakeInstall& fake_install()
{
    static FakeInstall made;
    return made;
}

double load_average()
{
    double load[1] {};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

void add_min_max(benchmark::internal::Benchmark* bench)
{
    // Wall time: find's work is in a child process, and the walk's is mostly in the kernel.
    bench->Repetitions(15)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", [](std::vector<double> const& v) { return *std::ranges::min_element(v); })
        ->ComputeStatistics("max", [](std::vector<double> const& v) { return *std::ranges::max_element(v); });
}

void check_install_tree(benchmark::State& state)
{
    auto& tree = fake_install();
    ward::rt::UniqueFd fd { ::open(tree.install.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) };
    for (auto _ : state) {
        auto checked = hostwarden::install_root_acl::check_install_tree(fd.get(), tree.install, hostwarden::install_root_acl::TreePurpose::Import);
        if (!checked) {
            state.SkipWithError(checked.error().c_str());
            break;
        }
    }
    state.counters["files"] = static_cast<double>(tree.walked_files);
    state.counters["load1"] = load_average();
}
BENCHMARK(check_install_tree)->Apply(add_min_max);

// find(1) answering the same question of every entry, started and waited for as a process; `pruned` leaves
// Pal/Saved out as the walk does, otherwise it is the plain `find <install> -not -user <uid> -o -perm /022`.
void run_find(benchmark::State& state, bool pruned)
{
    auto& tree = fake_install();
    auto const uid = std::to_string(::geteuid());
    auto const saved = (tree.install / "Pal/Saved").string();
    std::vector<std::string> words { "find", tree.install.string() };
    if (pruned)
        words.insert(words.end(), { "-path", saved, "-prune", "-o", "(", "-not", "-user", uid, "-o", "-perm", "/022", ")", "-print" });
    else
        words.insert(words.end(), { "-not", "-user", uid, "-o", "-perm", "/022" });
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("find could not be started");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("find failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    state.counters["files"] = static_cast<double>(tree.walked_files + (pruned ? 0 : tree.left_out_files));
    state.counters["load1"] = load_average();
}
BENCHMARK_CAPTURE(run_find, plain, false)->Apply(add_min_max);
BENCHMARK_CAPTURE(run_find, pruned_like_the_walk, true)->Apply(add_min_max);

} // namespace

BENCHMARK_MAIN();
