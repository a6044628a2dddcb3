// Writes the front end's record types from the front-end type registry. Usage: typegen <output .ts>

#include <fstream>
#include <hostwarden/commands/type_registry.h>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: hostwarden_typegen <output .ts>\n";
        return 2;
    }
    std::ofstream out { argv[1], std::ios::binary };
    out << hostwarden::commands::typescript_types(hostwarden::commands::front_end_types());
    return out ? 0 : 1;
}
