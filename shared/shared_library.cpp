// The shared library's modules live in the folders beside this file.
namespace zorvak::shared {
int libraryVersion()
{
    return 1;
}
} // namespace zorvak::shared
