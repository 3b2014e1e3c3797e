// noentry.dll: a valid application library file that exports no run_code,
// for the hand-off's "entry point not found" case.
extern "C" __declspec(dllexport) int run_something_else(void)
{
    return 0;
}
