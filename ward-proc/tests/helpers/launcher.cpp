// Launches a program the way Hostwarden does (its own session and job, outliving us), prints
// "<pid> <start tick>" and exits: the next process that adopts it stands for Hostwarden after a restart.
// "--keeper <keeper> <status file>" before the program puts the program under its keeper, as Hostwarden does.
#include <cstdio>
#include <string_view>
#include <ward/proc/gated_spawn.h>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 64;
    ward::proc::SpawnRequest request;
    int first = 1;
    if (std::string_view(argv[1]) == "--keeper") {
        if (argc < 5)
            return 64;
        request.keeper = ward::proc::KeeperUse { .program = argv[2], .status_file = argv[3] };
        first = 4;
    }
    request.program = argv[first];
    for (int i = first + 1; i < argc; ++i)
        request.args.emplace_back(argv[i]);
    request.working_dir = "/";
    auto child = ward::proc::spawn_gated(std::move(request));
    if (!child) {
        std::fprintf(stderr, "%s\n", ward::proc::proc_error_text(child.error()).c_str());
        return 1;
    }
    if (auto resumed = child->resume(); !resumed) {
        std::fprintf(stderr, "%s\n", ward::proc::proc_error_text(resumed.error()).c_str());
        return 1;
    }
    std::printf("%d %llu\n", child->pid(), static_cast<unsigned long long>(child->start_tick()));
    return 0;
}
