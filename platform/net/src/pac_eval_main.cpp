// zorvak-pac-eval: the process in which the proxy-script engine runs one script (see
// win/pac_engine.h); started by the engine, never by a user.
#include "win/pac_engine.h"

int main(int argc, char** argv)
{
    return win::pac::evaluatorMain(argc, argv);
}
