/* A DLL of the consumer's own that the application library imports. */
__declspec(dllexport) int helper_value(void) { return 42; }
