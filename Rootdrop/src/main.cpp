/*
 * Hands the arguments, program name included, and standard streams to RunRootdrop, whose result
 * becomes the exit status.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "rootdrop.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    return rootdrop::RunRootdrop(args, stdin, stdout);
}
