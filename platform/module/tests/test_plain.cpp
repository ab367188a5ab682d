// A library for the module tests with one export, no resources and no DllMain.
extern "C" int plainAnswer()
{
    return 42;
}
