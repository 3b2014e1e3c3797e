// The one list of DLLs that the packer takes as present on every target
// machine (Windows' own libraries and api-set names), and the Visual C++
// runtime's DLLs, which many machines have but some lack.
#pragma once

#include <string>

enum class library_origin {
    system,          // part of Windows 10 and later, x86-64: never carried
    api_set,         // api-ms-* / ext-ms-*: the loader maps them to system DLLs
    vc_redist,       // the Visual C++ 2015-2022 redistributable: often present
    unknown,         // must travel with the application
};

// Where a DLL named name (a file name, no folder) comes from when the
// application does not carry it.
library_origin origin_of_library(const std::string &name);
