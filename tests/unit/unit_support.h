// Shared helpers of the launcher's unit tests: per-test scratch folders,
// guards that put environment variables and the C runtime's argument vector
// back, stream routing and exact-text matching for cases that end the
// process (GoogleTest death tests), and buffers that notice a write past
// their capacity.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/unit/failure_text.h"

// Exit-status predicate for EXPECT_EXIT: the launcher's abnormal end.
bool ended_abnormally(int status);


// Inside a death-test statement: let only one of the two streams reach the
// stream that GoogleTest captures; the other goes to the NUL device.
void keep_only_stdout();
void keep_only_stderr();

// Runs `work` with standard error sent to a file; returns what it wrote.
std::string captured_stderr(const std::function<void()> &work);

std::string narrow_text(const std::wstring &text);
// The elements of an argument vector, each in brackets, for a failure's report.
std::string shown_elements(const std::vector<std::wstring> &elements);

// A wide buffer of `capacity` units followed by guard units, so that a write
// past the capacity shows.
class guarded_buffer {
public:
    explicit guarded_buffer(size_t capacity, const std::wstring &initial = L"");
    wchar_t *data() { return units_.data(); }
    size_t capacity() const { return capacity_; }
    std::wstring text() const;
    bool guard_intact() const;

private:
    static const size_t guard_units = 16;
    static const wchar_t guard_value = 0xBEEF;
    size_t capacity_;
    std::vector<wchar_t> units_;
};

// Saves a variable of the process environment block and puts it back.
class environment_guard {
public:
    explicit environment_guard(const wchar_t *name);
    ~environment_guard();
    environment_guard(const environment_guard &) = delete;
    environment_guard &operator=(const environment_guard &) = delete;

private:
    std::wstring name_;
    bool had_value_;
    std::wstring value_;
};

std::wstring environment_value(const wchar_t *name); // empty when absent
bool environment_has(const wchar_t *name);

// Replaces the C runtime's wide argument vector for the guard's lifetime.
class argument_vector_guard {
public:
    explicit argument_vector_guard(std::vector<std::wstring> arguments);
    argument_vector_guard(); // no vector at all
    ~argument_vector_guard();
    argument_vector_guard(const argument_vector_guard &) = delete;
    argument_vector_guard &operator=(const argument_vector_guard &) = delete;

private:
    std::vector<std::wstring> arguments_;
    std::vector<wchar_t *> vector_;
    wchar_t **saved_vector_;
    int saved_count_;
};

// A folder of its own for each test, below the run's folder in the temporary
// folder, removed after the test. A death-test child computes the same name
// and works in the same folder, so its files go with the parent's.
class scratch_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::wstring path(const std::wstring &relative) const;
    const std::wstring &root() const { return root_; }
    void make_file(const std::wstring &relative, const std::string &contents = "") const;
    // Idempotent, since a death-test child runs the same steps again.
    void make_directory(const std::wstring &relative) const;

private:
    std::wstring root_;
};

bool path_exists(const std::wstring &path);
bool is_directory(const std::wstring &path);
// Removes a tree with the test's own means (read-only files included), so
// that clean-up never depends on the launcher code under test.
void remove_test_tree(const std::wstring &path);
