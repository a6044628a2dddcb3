#include <hostwarden/shell/shell.h>
#include <hostwarden/startup/setup_step.h>

int main(int argc, char** argv)
{
    return hostwarden::shell::run(hostwarden::shell::parse_launch_options(argc, argv), hostwarden::startup::application_hooks());
}
