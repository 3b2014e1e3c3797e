// The Windows packer's entry: the command line arrives as UTF-16 and is
// handed to the packer's one main as UTF-8, which is what every path and
// name inside the packer is; the console shows UTF-8 output as it is.
#include <windows.h>

#include <string>
#include <vector>

int pack_main(int argc, char **argv);

int wmain(int argc, wchar_t **argv)
{
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; i++) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(bytes > 0 ? (size_t)bytes : 1, '\0');
        if (bytes > 0)
            WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, text.data(), bytes, nullptr, nullptr);
        text.resize(text.size() - 1);
        arguments.push_back(text);
    }
    std::vector<char *> pointers;
    for (std::string &a : arguments)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return pack_main(argc, pointers.data());
}
