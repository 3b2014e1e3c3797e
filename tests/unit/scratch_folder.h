// A Windows-side test's own folder: under the temporary folder, named after
// the running GoogleTest test, this process and a count, and removed with
// everything in it when the object goes away. Header-only, for the run and
// stress test programs; each brings its own remove_test_tree (the stress
// tests' takes trees deeper than a recursion could), which also clears what a
// dead process of the same id left under the name. A death test runs the
// test again in a process of its own, whose folder that process cannot
// remove when its statement ends it (exit, or the abnormal end): the folder
// of the test's first process removes those of its death-test processes too.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <ctype.h>

#include <string>

void remove_test_tree(const std::wstring &path);

class scratch_folder {
public:
    scratch_folder()
    {
        static LONG made;
        wchar_t temp[MAX_PATH + 1];
        DWORD units = GetTempPathW(MAX_PATH + 1, temp);
        std::wstring base(temp, units <= MAX_PATH ? units : 0);
        while (!base.empty() && base.back() == L'\\')
            base.pop_back();
        const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = test != NULL ? std::string(test->test_suite_name()) + "." + test->name() : "test";
        for (char &c : name)
            if (!isalnum((unsigned char)c) && c != '.')
                c = '_';
        base_ = base;
        prefix_ = L"scratch-" + std::wstring(name.begin(), name.end()) + L"-";
        path_ = base + L"\\" + prefix_ + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(InterlockedIncrement(&made));
        remove_test_tree(path_);
        if (!CreateDirectoryW(path_.c_str(), NULL))
            ADD_FAILURE() << "cannot make the test's folder " << name << ": error " << GetLastError();
    }
    ~scratch_folder()
    {
        remove_test_tree(path_);
        if (::testing::internal::InDeathTestChild())
            return;
        // The test's death-test processes have ended by now; their folders
        // carry the same test name and another process id.
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((base_ + L"\\" + prefix_ + L"*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return;
        do {
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_test_tree(base_ + L"\\" + found.cFileName);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;

    const std::wstring &path() const { return path_; }
    std::wstring operator/(const std::wstring &name) const { return path_ + L"\\" + name; }

private:
    std::wstring base_;   // the temporary folder
    std::wstring prefix_; // what every folder of this test's name begins with
    std::wstring path_;
};
