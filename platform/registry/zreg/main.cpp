/*
 * Hands the arguments after argv[0] to zreg::run, whose result becomes the exit code.
 */
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    int rc = zreg::run(args, std::cout, std::cerr, std::cin);
    std::cout.flush();
    return rc;
}
