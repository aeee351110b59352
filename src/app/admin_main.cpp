// ferrymail-admin: manage domains, accounts, aliases and settings of a program folder.

#include <iostream>

#include "app/admin_commands.h"

int main(int argc, char** argv) { return fm::admin::RunAdmin(argc, argv, std::cin, std::cout, std::cerr); }
