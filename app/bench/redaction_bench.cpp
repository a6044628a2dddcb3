// Redaction of a crash report's log tail: 64 KiB of log lines against 256 known player names and a fixed list of
// start-up values, as the capture does on a dying thread. Run by scripts/bench.sh redaction.

#include <benchmark/benchmark.h>
#include <hostwarden/reporter/known_secrets.h>
#include <hostwarden/reporter/player_names.h>
#include <hostwarden/reporter/redaction.h>
#include <string>
#include <vector>

namespace {

using namespace hostwarden::reporter;

std::string log_tail()
{
    std::string const lines[] {
        "2026-01-02T03:04:05.123Z INFO ward_core::actor::machine: server started instance=0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b\n",
        "2026-01-02T03:04:06.456Z INFO hostwarden_lib::events: player joined name=Player042 level=12 ping=31\n",
        "2026-01-02T03:04:07.789Z WARN ward_api::rest: request failed url=http://127.0.0.1:8212/v1/api/players error=timeout\n",
        "2026-01-02T03:04:08.000Z INFO ward_core::backup: backup written path=/home/operator/.local/share/com.hostwarden.app/backups/a.zip\n",
        "2026-01-02T03:04:09.000Z DEBUG ward_core::settings: AdminPassword=not-the-real-one applied to the settings file\n",
        "2026-01-02T03:04:10.000Z DEBUG hostwarden_lib::shell: ran curl -u admin:not-the-real-one -H 'Basic YWRtaW46eA==' -adminpassword x\n",
    };
    std::string tail;
    for (std::size_t i = 0; tail.size() < 65536; ++i)
        tail += lines[i % std::size(lines)];
    tail.resize(65536);
    return tail;
}

void redact_a_64_kib_tail(benchmark::State& state)
{
    forget_known_secrets();
    if (state.range(0) != 0) {
        // What a running program knows besides: 16 instances' admin passwords and the newest 64 session tokens.
        std::vector<std::string> passwords;
        for (int i = 0; i < 16; ++i)
            passwords.push_back("admin-password-" + std::to_string(i));
        replace_instance_secrets(passwords);
        for (int i = 0; i < 64; ++i)
            remember_session_secret("session-token-0123456789abcdef-" + std::to_string(i));
    }
    forget_player_names();
    std::vector<std::string> names;
    for (int i = 0; i < 256; ++i)
        names.push_back("Player" + std::to_string(1000 + i));
    remember_player_names(names);
    std::vector<RedactionValue> fixed;
    push_redaction_value(fixed, "game-box", "<host>");
    push_redaction_value(fixed, "game-box.lan.example", "<host>");
    push_redaction_value(fixed, "/home/operator", "<profile>");
    push_redaction_value(fixed, "operator", "<user>");
    push_redaction_value(fixed, "/home/operator/.local/share/com.hostwarden.app", "<data_root>");
    push_redaction_value(fixed, "https://discord.com/api/webhooks/123456789/abcdefghijklmnop", "<webhook>");
    auto const tail = log_tail();
    for (auto _ : state)
        benchmark::DoNotOptimize(redact_report_text(tail, fixed));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tail.size()));
}
// 0: the start-up values and the players only; 1: with the known secrets as well.
BENCHMARK(redact_a_64_kib_tail)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
