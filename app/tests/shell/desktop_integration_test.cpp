// Desktop mode under Xvfb: the real program opens its window, paints the page, and a second launch brings it
// back to the front; a link in the window opens in the system browser. Skipped when no X server can be started here.

#include "shell/environment_with.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <ward/testing/temp_dir.h>
// NB: after gtest: Xlib defines macros (None, Bool, Status) that gtest uses as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <ward/testing/eventually.h>

extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

pid_t spawn(std::vector<std::string> const& argv, std::vector<std::string> const& extra_env, int stdout_fd = -1)
{
    auto env_text = hostwarden::shell::testing::environment_with(extra_env);
    std::vector<char*> args, env;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto const& e : env_text)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::optional<int> wait_exit(pid_t pid)
{
    int status = 0;
    if (!ward::testing::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }))
        return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// An Xvfb of our own on a free display number.
struct XServer {
    pid_t pid { -1 };
    std::string display;
    XServer()
    {
        if (access("/usr/bin/Xvfb", X_OK) != 0)
            return;
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = spawn({ "/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24", "-nolisten", "tcp" }, {});
        close(fds[1]);
        char buffer[16] {};
        auto got = read(fds[0], buffer, sizeof buffer - 1);
        close(fds[0]);
        if (got > 0)
            display = ":" + std::string { buffer, static_cast<std::size_t>(got) }.substr(0, std::string { buffer }.find('\n'));
    }
    ~XServer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            wait_exit(pid);
        }
    }
};

Window find_window(Display* display, Window parent, char const* title)
{
    Window root, up, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        XWindowAttributes attributes {};
        if (XFetchName(display, children[i], &name) && name && std::string_view { name } == title
            && XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable && attributes.width > 100)
            found = children[i];
        if (name)
            XFree(name);
        if (!found)
            found = find_window(display, children[i], title);
    }
    if (children)
        XFree(children);
    return found;
}

bool is_in(Display* display, Window inner, Window outer)
{
    while (inner && inner != outer) {
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, inner, &root, &parent, &children, &count))
            return false;
        if (children)
            XFree(children);
        if (parent == root)
            return false;
        inner = parent;
    }
    return inner == outer;
}

// Whether the process maps a file whose path holds `name`.
bool maps_library(pid_t pid, std::string_view name)
{
    std::ifstream maps { "/proc/" + std::to_string(pid) + "/maps" };
    for (std::string line; std::getline(maps, line);)
        if (line.find(name) != std::string::npos)
            return true;
    return false;
}

// A program the test started, killed when the test ends early (a failed check) while it still runs.
struct EndedWithTest {
    pid_t& pid;
    ~EndedWithTest()
    {
        if (pid > 0 && kill(pid, SIGKILL) == 0)
            waitpid(pid, nullptr, 0);
    }
};

// Types one key into whatever window has the focus, as a keyboard would.
void press(Display* display, KeySym key)
{
    KeyCode const code = XKeysymToKeycode(display, key);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
}

// Whether at least `wanted` of the window's pixels (every fourth one counted) have exactly the colour `rgb`.
bool shows_colour(Display* display, Window window, unsigned long rgb, std::size_t wanted)
{
    XImage* image = XGetImage(display, window, 0, 0, 1200, 760, AllPlanes, ZPixmap);
    if (!image)
        return false;
    std::size_t count = 0;
    for (int y = 0; y < 760; y += 2)
        for (int x = 0; x < 1200; x += 2)
            count += (XGetPixel(image, x, y) & 0xffffff) == rgb;
    XDestroyImage(image);
    return count >= wanted;
}

// A fresh X server and a connection to it, or the test is skipped where none can be had.
class Desktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (server.display.empty())
            GTEST_SKIP() << "no X server could be started here";
        ward::testing::eventually([&] { return (display = XOpenDisplay(server.display.c_str())) != nullptr; });
        if (!display)
            GTEST_SKIP() << "the X server did not accept a connection";
        // Windows come and go while the tree is walked; Xlib's default handler would end the test process on the
        // first BadWindow and leave the program and the X server running.
        XSetErrorHandler([](Display*, XErrorEvent*) -> int { return 0; });
    }

    XServer server;
    Display* display = nullptr;
};

} // namespace

TEST_F(Desktop, the_window_opens_at_its_size_paints_the_page_and_a_second_launch_brings_it_back)
{
    ward::testing::TempDir data_home { "hw-desktop" };
    fs::path const& home = data_home.path;
    // NB: under LeakSanitizer GTK's and fontconfig's process-lifetime allocations would fail the exit status.
    std::vector<std::string> env { "DISPLAY=" + server.display, "XDG_DATA_HOME=" + home.string(), "NO_AT_BRIDGE=1", "WAYLAND_DISPLAY=",
                                   "ASAN_OPTIONS=detect_leaks=0" };
    auto first = spawn({ HOSTWARDEN_BINARY }, env);
    ASSERT_GT(first, 0);

    Window window = 0;
    ward::testing::eventually([&] { return (window = find_window(display, DefaultRootWindow(display), "Hostwarden")) != 0; });
    ASSERT_NE(window, 0u) << "no window titled Hostwarden appeared";
    // The window toolkit came with the window module, beside the program, only now that a window opened.
    EXPECT_TRUE(maps_library(first, "/hostwarden-window.so"));
    EXPECT_TRUE(maps_library(first, "/libwebkit2gtk-4.1.so"));
    XWindowAttributes attributes {};
    XGetWindowAttributes(display, window, &attributes);
    EXPECT_EQ(attributes.width, 1200);
    EXPECT_EQ(attributes.height, 760);
    XSizeHints hints {};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(display, window, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 1080);
    EXPECT_EQ(hints.min_height, 680);

    // The page has painted once light text shows on the dark background.
    bool painted = false;
    ward::testing::eventually([&] {
        XImage* image = XGetImage(display, window, 0, 0, 1200, 760, AllPlanes, ZPixmap);
        if (!image)
            return false;
        std::size_t light = 0, dark = 0;
        for (int y = 0; y < 760; y += 2)
            for (int x = 0; x < 1200; x += 2) {
                auto pixel = XGetPixel(image, x, y);
                int r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
                light += (r + g + b) > 450;
                dark += r == 12 && g == 16 && b == 23;
            }
        painted = light > 50 && dark > 100000;
        if (painted) {
            std::ofstream shot { "desktop-screenshot.ppm", std::ios::binary };
            shot << "P6\n1200 760\n255\n";
            for (int y = 0; y < 760; ++y)
                for (int x = 0; x < 1200; ++x) {
                    auto pixel = XGetPixel(image, x, y);
                    char rgb[3] { static_cast<char>((pixel >> 16) & 0xff), static_cast<char>((pixel >> 8) & 0xff), static_cast<char>(pixel & 0xff) };
                    shot.write(rgb, 3);
                }
        }
        XDestroyImage(image);
        return painted;
    });
    EXPECT_TRUE(painted) << "the page never painted inside the window";

    // Another window has the focus; a second launch ends at once and the first window takes the focus back.
    XSetInputFocus(display, DefaultRootWindow(display), RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    auto second = spawn({ HOSTWARDEN_BINARY, "--some", "argument" }, env);
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_exit(second), 0);
    bool focused = false;
    ward::testing::eventually([&] {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        return focused = focus == window || is_in(display, focus, window);
    });
    EXPECT_TRUE(focused) << "the first window did not take the focus";

    kill(first, SIGTERM);
    EXPECT_EQ(wait_exit(first), 0);
    XCloseDisplay(display);
    fs::remove_all(home);
}

TEST_F(Desktop, a_data_folder_that_cannot_be_made_is_told_in_the_start_up_failure_dialog_and_the_start_ends_with_status_1)
{
    // A regular file where a folder of the path must be: no folder can be made under it, not even by root.
    ward::testing::TempDir base { "hw-desktop-no-folder" };
    auto const file = base.path / "a-file";
    ASSERT_TRUE(std::ofstream { file } << "not a folder");
    std::vector<std::string> env { "DISPLAY=" + server.display, "XDG_DATA_HOME=" + (file / "data").string(), "NO_AT_BRIDGE=1",
                                   "WAYLAND_DISPLAY=", "ASAN_OPTIONS=detect_leaks=0" };
    auto program = spawn({ HOSTWARDEN_BINARY }, env);
    ASSERT_GT(program, 0);
    // A program left waiting by a failed check is ended with the test.
    EndedWithTest ended_with_test { program };

    // The program waits in its message box instead of vanishing.
    Window dialog = 0;
    ward::testing::eventually([&] { return (dialog = find_window(display, DefaultRootWindow(display), "Hostwarden could not start")) != 0; });
    ASSERT_NE(dialog, 0u) << "no start-up failure dialog appeared";

    // Closed as a window manager closes it; the start then ends, unsuccessfully.
    XEvent close {};
    close.xclient.type = ClientMessage;
    close.xclient.window = dialog;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, dialog, False, NoEventMask, &close);
    XFlush(display);
    auto const ended = wait_exit(program);
    if (ended)
        program = -1;
    EXPECT_EQ(ended, 1);
    XCloseDisplay(display);
}

// The agreement gate's "Read the full EULA" is an external link: in the window it starts the system's browser for
// https links (here a stand-in first on PATH, registered as the default in the test's own MIME settings) with the
// page's address, and that browser holds only its standard streams: none of the bridge's sockets.
TEST_F(Desktop, a_link_in_the_window_opens_in_the_system_browser_holding_only_its_standard_streams)
{
    ward::testing::TempDir base { "hw-desktop-link" };
    fs::path const& home = base.path;
    fs::create_directories(home / "bin");
    fs::create_directories(home / "records");
    fs::create_directories(home / "applications");
    fs::create_directories(home / "config");
    {
        std::ofstream recorder { home / "bin" / "hw-record" };
        recorder << "#!/bin/sh\n"
                    "printf '%s\\n' \"$@\" > \"$HW_RECORD_DIR/$$.args\"\n"
                    "ls -l /proc/self/fd > \"$HW_RECORD_DIR/$$.fds.tmp\"\n"
                    "mv \"$HW_RECORD_DIR/$$.fds.tmp\" \"$HW_RECORD_DIR/$$.fds\"\n";
    }
    fs::permissions(home / "bin" / "hw-record", fs::perms::owner_all);
    std::ofstream { home / "applications" / "hw-browser.desktop" }
        << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=hw-record %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream { home / "config" / "mimeapps.list" } << "[Default Applications]\nx-scheme-handler/https=hw-browser.desktop\n";
    std::vector<std::string> env { "DISPLAY=" + server.display, "XDG_DATA_HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                   "PATH=" + (home / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                                   "HW_RECORD_DIR=" + (home / "records").string(),
                                   // No session bus: GIO must not start one for the launch.
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/proc/hostwarden-tests-no-session-bus", "NO_AT_BRIDGE=1", "WAYLAND_DISPLAY=",
                                   "ASAN_OPTIONS=detect_leaks=0" };
    auto program = spawn({ HOSTWARDEN_BINARY }, env);
    ASSERT_GT(program, 0);
    EndedWithTest ended_with_test { program };

    Window window = 0;
    ward::testing::eventually([&] { return (window = find_window(display, DefaultRootWindow(display), "Hostwarden")) != 0; });
    ASSERT_NE(window, 0u) << "no window titled Hostwarden appeared";
    // The gate has painted once its Accept button shows in the dark theme's primary colour (the boot splash's blue
    // is another); it opened with the focus on the key terms, and the link is the keyboard's next stop.
    ASSERT_TRUE(ward::testing::eventually([&] { return shows_colour(display, window, 0x4c9aff, 200); })) << "the agreement gate never painted";
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    press(display, XK_Tab);
    press(display, XK_Return);

    std::string record;
    ward::testing::eventually([&] {
        for (auto const& entry : fs::directory_iterator(home / "records"))
            if (entry.path().extension() == ".fds")
                record = entry.path().stem().string();
        return !record.empty();
    });
    ASSERT_FALSE(record.empty()) << "the stand-in browser was never started";
    std::ifstream args { home / "records" / (record + ".args") };
    std::string address;
    std::getline(args, address);
    EXPECT_EQ(address, "https://hostwarden.invalid/eula");
    std::ifstream fds { home / "records" / (record + ".fds") };
    // What the ls the stand-in started holds besides its standard streams and the folder it lists.
    std::vector<std::string> extra;
    std::regex const entry { R"( (\d+) -> (.*)$)" };
    std::regex const listed { R"(/proc/\d+/fd)" };
    for (std::string line; std::getline(fds, line);) {
        std::smatch match;
        if (std::regex_search(line, match, entry) && std::stoi(match[1]) > 2 && !std::regex_match(match[2].str(), listed))
            extra.push_back(match[0].str().substr(1));
    }
    EXPECT_EQ(extra, std::vector<std::string> {}) << "the browser holds descriptors of Hostwarden's";

    kill(program, SIGTERM);
    EXPECT_EQ(wait_exit(program), 0);
    program = -1;
    XCloseDisplay(display);
}
