#include <hostwarden/shell/shell.h>

int main(int argc, char** argv) { return hostwarden::shell::run(hostwarden::shell::parse_launch_options(argc, argv)); }
