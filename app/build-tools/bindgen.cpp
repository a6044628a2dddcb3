// Writes the front end's typed command bindings from the command catalogue. Usage: bindgen <output .ts>

#include <fstream>
#include <hostwarden/commands/command_list.h>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: hostwarden_bindgen <output .ts>\n";
        return 2;
    }
    auto catalogue = hostwarden::commands::command_catalogue();
    std::ofstream out { argv[1], std::ios::binary };
    out << hostwarden::commands::typescript_bindings(catalogue);
    return out ? 0 : 1;
}
