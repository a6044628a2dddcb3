#include "pending_write.h"
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <fmt/format.h>
#include <fcntl.h>
#include <hostwarden/appsettings/app_settings_store.h>
#include <hostwarden/reporter/crash_report.h>
#include <hostwarden/reporter/pending_reports.h>
#include <hostwarden/reporter/redaction.h>
#include <hostwarden/reporter/reporter.h>
#include <hostwarden/version.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/rt/panic.h>
#include <ward/rt/utf8.h>
#include <ward/core/profile/instance_files.h>
#include <ward/rt/error.h>

namespace hostwarden::reporter {

namespace {

constexpr std::string_view non_string_payload = "panic with a non-string payload";

struct FatalSignal {
    int number;
    char const* name;
};

constexpr FatalSignal fatal_signals[] { { SIGSEGV, "SIGSEGV" }, { SIGBUS, "SIGBUS" }, { SIGILL, "SIGILL" },
                                        { SIGFPE, "SIGFPE" }, { SIGABRT, "SIGABRT" } };
constexpr std::size_t fatal_signal_count = std::size(fatal_signals);

// What start-up hands to the capture; made once and never freed (numbered lifetime: 1. built by
// init_crash_reporter before any hook is installed, 2. published through `hook_state`, 3. read by the hooks on any
// thread until the process ends).
struct CrashHookState {
    std::filesystem::path log_path;
    std::vector<RedactionValue> redaction_values;
    std::filesystem::path reporter_dir;
    int reporter_fd { -1 };
    ward::rt::PanicHook previous_hook { nullptr };
    std::terminate_handler previous_terminate { nullptr };
    bool beta { false };
    std::optional<ward::core::Uuid> install_id;
    // Pre-rendered for the signal path, which may not allocate.
    std::string head;              // {"schema":1,...,"os":"linux","os_version":
    std::string signal_bodies[fatal_signal_count]; // ,"arch":...,"message":"fatal signal X\n  at unknown:0:0"
    std::string foot;              // ,"context":null,"log_tail":null,"install_id":...,"reported_at":"
    struct sigaction previous_actions[fatal_signal_count] {};
};

std::atomic<CrashHookState const*> hook_state { nullptr };
// Set by the first crash path that records: the abort that ends a panic or an uncaught exception is not
// reported again by the signal path.
std::atomic<bool> fatal_recorded { false };

// write(2) until done or failed: a diagnostic on a dying thread has nowhere else to go.
void write_stderr(std::string_view text)
{
    while (!text.empty()) {
        auto const n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string rendered_head(bool beta)
{
    std::string out = "{\"schema\":1,\"app_version\":";
    append_json_string(out, version_text);
    out += ",\"channel\":";
    out += beta ? "\"beta\"" : "\"stable\"";
    out += ",\"os\":\"linux\",\"os_version\":";
    return out;
}

std::string rendered_foot(std::optional<ward::core::Uuid> const& install_id)
{
    std::string out = ",\"context\":null,\"log_tail\":null,\"install_id\":";
    if (install_id)
        append_json_string(out, install_id->text());
    else
        out += "null";
    out += ",\"reported_at\":\"";
    return out;
}

// The end of the log, at most 64 KiB, starting on a whole line when the file is longer; none when the log cannot
// be read or no line starts inside the window.
std::optional<std::string> read_log_tail(std::filesystem::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    std::optional<std::string> tail;
    if (::fstat(fd, &info) == 0) {
        auto const length = static_cast<std::size_t>(info.st_size);
        auto const offset = length > log_tail_limit ? length - log_tail_limit : 0;
        std::string bytes(std::min(length, log_tail_limit), '\0');
        auto const read = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (read >= 0) {
            bytes.resize(static_cast<std::size_t>(read));
            std::string_view view { bytes };
            if (offset > 0) {
                // The window may open inside a secret ("…ssword=hunter2") that the redaction no longer knows
                // by its key: start after the first line feed instead.
                auto const line_feed = view.find('\n');
                view = line_feed == std::string_view::npos ? std::string_view {} : view.substr(line_feed + 1);
                if (line_feed == std::string_view::npos) {
                    ::close(fd);
                    return std::nullopt;
                }
            }
            while (!view.empty() && (static_cast<unsigned char>(view.front()) & 0xC0) == 0x80)
                view.remove_prefix(1);
            tail = ward::rt::utf8::lossy(view);
        }
    }
    ::close(fd);
    return tail;
}

std::string_view keep_last(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    auto start = text.size() - limit;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        ++start;
    return text.substr(start);
}

// Turns one panic into a pending report. Allocates; never throws outward.
void record_report(CrashHookState const& state, std::string_view payload, std::string_view file, unsigned line, unsigned column) noexcept
{
    try {
        if (!crash_reports_enabled())
            return;
        CrashReport report;
        report.app_version = std::string { version_text };
        report.channel = state.beta ? "beta" : "stable";
        report.os_version = std::string { cut_to_boundary(os_version_or_unknown(), os_version_limit) };
        auto const message = fmt::format("{}\n  at {}:{}:{}", payload, file, line, column);
        report.message = std::string { cut_to_boundary(redact_report_text(message, state.redaction_values), message_limit) };
        if (auto tail = read_log_tail(state.log_path))
            report.log_tail = std::string { keep_last(redact_report_text(*tail, state.redaction_values), log_tail_limit) };
        if (state.install_id)
            report.install_id = state.install_id->text();
        report.reported_at = reported_at_text(unix_seconds_now());

        // The reports' folder is the operator's alone, like the reports in it.
        if (!ward::core::create_private_directories(state.reporter_dir))
            return;
        int const folder = ::open(state.reporter_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            return;
        // Two threads may crash at once: the listing here allocates and shares nothing, unlike the signal path's.
        prune_oldest_reports(list_pending_reports(state.reporter_dir, pending_suffix), 2);
        write_pending_at(folder, render_crash_report(report));
        ::close(folder);
    } catch (...) {
        // Out of memory while dying: no report.
    }
}

void capture_panic(ward::rt::PanicInfo const& info)
{
    auto const* state = hook_state.load();
    if (!state)
        return;
    if (state->previous_hook)
        state->previous_hook(info);
    fatal_recorded.store(true);
    record_report(*state, info.message, info.file, info.line, info.column);
}

void capture_uncaught_exception()
{
    auto const* state = hook_state.load();
    std::string payload { non_string_payload };
    char const* type = nullptr;
    if (auto current = std::current_exception()) {
        if (auto const* info = abi::__cxa_current_exception_type())
            type = info->name();
        payload = ward::rt::exception_text(current, non_string_payload);
    }
    // The usual diagnostic first: the previous handler cannot run before the report, as it ends the process.
    int status = 0;
    char* readable = type ? abi::__cxa_demangle(type, nullptr, nullptr, &status) : nullptr;
    if (type)
        std::fprintf(stderr, "terminate called after throwing an instance of '%s'\n", readable ? readable : type);
    else
        std::fprintf(stderr, "terminate called without an active exception\n");
    if (payload != non_string_payload)
        std::fprintf(stderr, "  what():  %s\n", payload.c_str());
    std::fflush(stderr);
    std::free(readable);

    fatal_recorded.store(true);
    if (state)
        record_report(*state, payload, "unknown", 0, 0);
    // The default handler would print the diagnostic again; any other one is given its turn.
    if (state && state->previous_terminate && state->previous_terminate != &__gnu_cxx::__verbose_terminate_handler)
        state->previous_terminate();
    std::abort();
}

void on_fatal_signal(int number)
{
    auto const* state = hook_state.load();
    std::size_t index = 0;
    while (index < fatal_signal_count && fatal_signals[index].number != number)
        ++index;
    if (!state || index == fatal_signal_count) {
        ::signal(number, SIG_DFL);
        ::raise(number);
        return;
    }
    if (!fatal_recorded.exchange(true)) {
        char const* name = fatal_signals[index].name;
        write_stderr("fatal signal ");
        write_stderr(name);
        write_stderr("\n");
        if (crash_reports_enabled() && state->reporter_fd >= 0) {
            static char storage[2048];
            FixedBuffer out { storage, sizeof storage };
            append_raw(out, state->head);
            append_json_string(out, os_version_or_unknown());
            append_raw(out, state->signal_bodies[index]);
            append_raw(out, state->foot);
            char stamp[32];
            append_raw(out, std::string_view { stamp, format_reported_at(unix_seconds_now(), stamp) });
            append_raw(out, "\"}");
            if (!out.overflowed) {
                prune_pending_at(state->reporter_fd, 2);
                write_pending_at(state->reporter_fd, out.view());
            }
        }
    }
    // Put back what was there and let it end the process as it would have.
    ::sigaction(number, &state->previous_actions[index], nullptr);
    ::raise(number);
}

void install_signal_handlers(CrashHookState& state)
{
    // NB: a stack overflow leaves no stack for the handler; this thread's alternate stack lasts for the process.
    static char alternate[64 * 1024];
    stack_t stack {};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    ::sigaltstack(&stack, nullptr);
    for (std::size_t i = 0; i < fatal_signal_count; ++i) {
        struct sigaction action {};
        action.sa_handler = &on_fatal_signal;
        action.sa_flags = SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(fatal_signals[i].number, &action, &state.previous_actions[i]);
    }
}

} // namespace

void init_crash_reporter(std::filesystem::path const& data_root)
{
    if (hook_state.load())
        return;
    auto* state = new CrashHookState {};
    state->reporter_dir = reporter_folder(data_root);
    state->log_path = reporter_log_path(data_root);
    auto settings = appsettings::load_app_settings_locked(appsettings::AppSettingsStore { data_root / "app.json" });
    state->beta = settings && settings->beta_channel;
    state->install_id = obtain_install_id(state->reporter_dir);
    state->redaction_values = fixed_redaction_values(data_root);
    state->reporter_fd = ::open(state->reporter_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    state->head = rendered_head(state->beta);
    for (std::size_t i = 0; i < fatal_signal_count; ++i) {
        std::string body = ",\"arch\":\"x86_64\",\"kind\":\"panic\",\"message\":";
        append_json_string(body, fmt::format("fatal signal {}\n  at unknown:0:0", fatal_signals[i].name));
        state->signal_bodies[i] = std::move(body);
    }
    state->foot = rendered_foot(state->install_id);

    // Set-up is still single-threaded here: the hooks see the state once it is published.
    hook_state.store(state);
    state->previous_hook = ward::rt::set_panic_hook(&capture_panic);
    state->previous_terminate = std::set_terminate(&capture_uncaught_exception);
    install_signal_handlers(*state);
}

} // namespace hostwarden::reporter
