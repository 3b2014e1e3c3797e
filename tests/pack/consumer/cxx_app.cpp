// A C++ application library built with MinGW's posix thread model: its
// std::thread and std::string come from libstdc++-6.dll, which needs
// libgcc_s_seh-1.dll and libwinpthread-1.dll in turn. It says what its
// thread made and ends with a code that needs all 32 bits.
#include <cstdio>
#include <string>
#include <thread>

extern "C" __declspec(dllexport) int run_code(int count, wchar_t **, const wchar_t *)
{
    std::string said;
    std::thread worker([&] { said = "thread saw " + std::to_string(count - 1) + " arguments"; });
    worker.join();
    std::printf("%s\n", said.c_str());
    return 0x7E570000 + (count - 1);
}
