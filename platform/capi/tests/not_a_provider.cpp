// A library without the provider entry points.
extern "C" __attribute__((visibility("default"))) int notAProvider()
{
    return 1;
}
