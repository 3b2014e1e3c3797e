// The target-spec check with build-time texts that differ from key to key:
// each text key puts in its own text, and the messages name that text. The
// packer's command line gives one version text for the three version keys
// (tests/pack covers the check through it).
#include <gtest/gtest.h>

#include "tools/pack/folder/path_spec_check.h"
#include "tools/pack/host/pack_error.h"
#include "check_support.h"

namespace {

// Only the version keys' texts differ from the version; each is fine in a
// folder name where the others are not.
build_texts texts_with(std::u16string file_version, std::u16string product_version)
{
    return build_texts{u"Tool", u"1.0", std::move(file_version), std::move(product_version)};
}

TEST(TargetSpec, EachTextKeyPutsInItsOwnText)
{
    const struct {
        const char *name;
        std::u16string spec;
        build_texts texts;
        const char *refusal; // nullptr: taken
    } cases[] = {
        {"file version leaves the folder", u"{TEMP}\\{FILE_VERSION}\\{RANDOM}", texts_with(u"..", u"2.0"),
         "target spec '{TEMP}\\{FILE_VERSION}\\{RANDOM}': with the file version '..', '..' as a folder name would "
         "leave the target folder"},
        {"product version splits the name", u"{TEMP}\\v{PRODUCT_VERSION}_{PID}", texts_with(u"2.0", u"a/b"),
         "target spec '{TEMP}\\v{PRODUCT_VERSION}_{PID}': it uses {PRODUCT_VERSION}, and the product version text "
         "'a/b' holds '/', which Windows reads as '\\' and which would split the folder name in two"},
        {"product version is a device", u"{TEMP}\\{PRODUCT_VERSION}.{PID}", texts_with(u"2.0", u"aux"),
         "target spec '{TEMP}\\{PRODUCT_VERSION}.{PID}': with the product version 'aux', folder name 'aux.{PID}' is "
         "a reserved device name on Windows, as 'aux' is with any extension"},
        {"two texts in one name", u"{TEMP}\\{PRODUCT}_{FILE_VERSION}_{PID}", texts_with(u"2.", u"2.0"),
         nullptr},
        {"two texts end a name", u"{TEMP}\\{PRODUCT}_{FILE_VERSION}", texts_with(u"2.", u"2.0"),
         "target spec '{TEMP}\\{PRODUCT}_{FILE_VERSION}': with the product name 'Tool' and the file version '2.', "
         "folder name 'Tool_2.' ends in a dot or a blank, which Windows drops"},
        // The same value as the version is spoken of as the version.
        {"file version as the version", u"{TEMP}\\{FILE_VERSION}.{PID}", texts_with(u"1.0", u"2.0"), nullptr},
        {"versions alike", u"{TEMP}\\x{VERSION}_{FILE_VERSION}.", build_texts{u"Tool", u"1", u"1", u"1"},
         "target spec '{TEMP}\\x{VERSION}_{FILE_VERSION}.': with the version '1', folder name 'x1_1.' ends in a dot "
         "or a blank, which Windows drops"},
        // {VERSION} takes the version text, not another version key's.
        {"version unaffected", u"{TEMP}\\{VERSION}\\{RANDOM}", texts_with(u"..", u".."), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        warnings_seen().clear();
        try {
            check_target_spec(c.spec, c.texts);
            EXPECT_EQ(c.refusal, nullptr) << "accepted";
            EXPECT_TRUE(warnings_seen().empty()); // every spec taken here varies
        } catch (const pack_error &e) {
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), c.refusal);
        }
    }
}

// A brace in any text that the spec uses keeps the launcher from writing
// the spec as its sweep's pattern, and the warning names that text.
TEST(TargetSpec, BraceInAVersionTextIsNamedInTheFixedFolderWarning)
{
    warnings_seen().clear();
    check_target_spec(u"{TEMP}\\fixed_{PRODUCT_VERSION}", texts_with(u"2.0", u"2{0}"));
    EXPECT_EQ(warnings_seen(), std::vector<std::string>{
              "target spec '{TEMP}\\fixed_{PRODUCT_VERSION}' has none of {PID}, {TIME_US}, "
              "{TIME} or {RANDOM}: every run uses the one folder, so a second run while one runs is refused because "
              "that folder exists, and a folder that a killed run left behind stays in the way of every later run "
              "(the product version text '2{0}' holds a brace, which keeps the next start from recognising it)"});
}

} // namespace
