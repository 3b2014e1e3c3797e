// The helper library of the example application: an ordinary DLL that
// example_app.dll links against. The launcher never names it; the system's
// loader finds it beside the application library in the run's folder.
#pragma once

#ifdef EXAMPLE_HELPER_BUILD
#define EXAMPLE_HELPER_API extern "C" __declspec(dllexport)
#else
#define EXAMPLE_HELPER_API extern "C" __declspec(dllimport)
#endif

// A greeting for `name`, written into `buffer` (capacity in UTF-16 units,
// terminator included). Returns false when it does not fit.
EXAMPLE_HELPER_API bool helper_greeting(const wchar_t *name, wchar_t *buffer, unsigned capacity);

// The full path this library was loaded from: shows where the loader found it.
EXAMPLE_HELPER_API const wchar_t *helper_loaded_from(void);
