// Creation of the directories above an extracted file, with the list of
// directories known to exist. Used by the extraction walk.
#pragma once

#define CREATED_DIRECTORIES_MAX 1024

extern int created_directories_count;
extern wchar_t *created_directories[CREATED_DIRECTORIES_MAX];

void create_parent_directories(const wchar_t *path);
bool create_directory_cached(const wchar_t *directory);

// Creates a directory that must not exist yet: false when something (a
// directory, a file, a link) already holds its name. The directory counts as
// known afterwards.
bool create_fresh_directory(const wchar_t *directory);
