#include "shell/single_instance.h"
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <ward/rt/runtime.h>
#include <ward/testing/temp_dir.h>

using namespace hostwarden::shell;
namespace fs = std::filesystem;

TEST(SingleInstance, a_second_start_hands_its_arguments_over_and_ends)
{
    ward::testing::TempDir folder { "hw-instance" };
    ward::rt::Runtime runtime { 1 }; // NB: outlives the listener, whose socket belongs to its io_context.
    auto socket = folder.path / "com.hostwarden.app.sock";
    auto first = acquire_instance(socket, { { "hostwarden" }, "/" });
    ASSERT_TRUE(first) << first.error().message;
    auto* listener = std::get_if<std::unique_ptr<InstanceListener>>(&*first);
    ASSERT_TRUE(listener);
    EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    std::promise<SecondLaunch> received;
    (*listener)->serve(runtime.context(), [&](SecondLaunch launch) { received.set_value(std::move(launch)); });

    auto second = acquire_instance(socket, { { "hostwarden", "--anything", "ünïcode" }, "/work/dir" });
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto launch = future.get();
    EXPECT_EQ(launch.arguments, (std::vector<std::string> { "hostwarden", "--anything", "ünïcode" }));
    EXPECT_EQ(launch.working_directory, "/work/dir");
}

TEST(SingleInstance, a_stale_socket_of_an_ended_instance_is_taken_over)
{
    ward::testing::TempDir folder { "hw-instance" };
    auto socket = folder.path / "com.hostwarden.app.sock";
    {
        // A socket file nobody listens on, as a crashed instance leaves it.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    auto first = acquire_instance(socket, { { "hostwarden" }, "/" });
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceListener>>(*first));
}

TEST(SingleInstance, the_socket_lives_beside_the_data_folder)
{
    auto const* saved = std::getenv("XDG_DATA_HOME");
    std::string restore = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(instance_socket_path(), fs::path { "/srv/data/com.hostwarden.app.sock" });
    ::setenv("XDG_DATA_HOME", "relative", 1);
    EXPECT_NE(instance_socket_path().string().find(".local/share/com.hostwarden.app.sock"), std::string::npos);
    if (saved)
        ::setenv("XDG_DATA_HOME", restore.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}
