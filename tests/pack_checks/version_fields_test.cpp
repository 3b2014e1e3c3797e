// --version parsing and the version resource's field defaults.
#include <gtest/gtest.h>

#include "tools/pack/host/pack_error.h"
#include "tools/pack/image/version_fields.h"

namespace {

using numbers = std::array<uint16_t, 4>;

TEST(VersionText, OneToFourNumbers)
{
    const struct {
        const char *text;
        numbers expected;
    } good[] = {
        {"1", {1, 0, 0, 0}},           {"1.2", {1, 2, 0, 0}},        {"1.2.3", {1, 2, 3, 0}},
        {"1.2.3.4", {1, 2, 3, 4}},     {"0.0.0.0", {0, 0, 0, 0}},    {"65535.65535.65535.65535", {65535, 65535, 65535, 65535}},
        {"2024.01.015", {2024, 1, 15, 0}}, {"0000000000065535", {65535, 0, 0, 0}},
    };
    // Missing numbers count as 0. Leading zeros are skipped and do not mean octal, so "015" is 15,
    // and sixteen digits are fine as long as the value fits.
    for (const auto &c : good) {
        parsed_version v = parse_version(c.text);
        EXPECT_EQ(v.problem, "") << c.text;
        EXPECT_EQ(v.numbers, c.expected) << c.text;
    }
    // The value 99999999999 does not fit in 32 bits, so the range check has to come before the sum
    // can wrap. A dot after the fourth number is reported as too many numbers and not as a missing
    // fifth. A bad character is quoted whole, both bytes of the accented letter included, while a
    // control character is shown as its hexadecimal code.
    const struct {
        const char *text;
        const char *problem;
    } bad[] = {
        {"", "the version is empty"},
        {"1.2.3.4.5", "more than four numbers"},
        {"1.2.3.4.", "more than four numbers"},
        {"65536", "number 1 is larger than 65535"},
        {"1.99999999999", "number 2 is larger than 65535"},
        {"1..2", "number 2 is missing"},
        {"1.", "number 2 is missing"},
        {".1", "number 1 is missing"},
        {"1.2-beta", "'-' where a dot or a digit belongs"},
        {"v1.2", "'v' where a number belongs"},
        {" 1", "' ' where a number belongs"},
        {"1,2", "',' where a dot or a digit belongs"},
        {"1.+2", "'+' where a number belongs"},
        {"1.\xC3\xA9", "'\xC3\xA9' where a number belongs"},
        {"1\n", "'\\x0A' where a dot or a digit belongs"},
    };
    for (const auto &c : bad) {
        parsed_version v = parse_version(c.text);
        // rfind from position 0 finds the text only at the very start, so this asks whether the
        // problem begins with the expected words. The rule about the allowed numbers may follow
        // anywhere after.
        EXPECT_EQ(v.problem.rfind(c.problem, 0), 0u) << c.text << ": " << v.problem;
        EXPECT_NE(v.problem.find("one to four numbers from 0 to 65535"), std::string::npos) << c.text;
    }
}

TEST(VersionSettings, DefaultsAndGivenFields)
{
    version_settings d = resolve_version_settings({}, "out/My App.exe");
    EXPECT_EQ(d.product, u"Mervax Application");
    EXPECT_EQ(d.version, u"1.1.0.0");
    EXPECT_EQ(d.numbers, (numbers{1, 1, 0, 0}));
    EXPECT_EQ(d.description, d.product);
    EXPECT_EQ(d.original_filename, u"My App.exe");
    EXPECT_EQ(d.company, u"");
    EXPECT_EQ(d.copyright, u"");

    version_options o;
    o.product = "Zeichner";
    o.version = "2.5";
    o.company = "Acme GmbH";
    o.copyright = "\xC2\xA9 2025 Acme";
    version_settings s = resolve_version_settings(o, "zeichner.exe");
    EXPECT_EQ(s.description, u"Zeichner"); // follows the product given
    // The text stays as it was typed, while the numbers are filled up with zeros to four. The two
    // forms of a version may therefore differ in length.
    EXPECT_EQ(s.version, u"2.5");
    EXPECT_EQ(s.numbers, (numbers{2, 5, 0, 0}));
    // The two UTF-8 bytes C2 A9 become a single UTF-16 unit.
    EXPECT_EQ(s.copyright, u"\u00A9 2025 Acme");
    EXPECT_EQ(s.original_filename, u"zeichner.exe");
    o.description = "Drawing tool";
    o.original_filename = "draw.exe";
    // The same options are used again with two more set. A given description or file name wins
    // over the value derived from the product or the output path.
    s = resolve_version_settings(o, "build/zeichner.exe");
    EXPECT_EQ(s.description, u"Drawing tool");
    EXPECT_EQ(s.original_filename, u"draw.exe");
}

TEST(VersionSettings, RefusedTextsNameTheirOption)
{
    using field = std::optional<std::string> version_options::*;
    // A pointer to member lets one table set any of the options. The file name of 1024 units is
    // one past the limit. The case without an option fails because the default file name would
    // come from the output path, which is not UTF-8, so the message tells the user which option to
    // give.
    const struct {
        const char *name;
        field option; // set to value; nullptr: none
        std::string value;
        const char *output;
        const char *message;
    } cases[] = {
        {"version with five numbers", &version_options::version, "1.2.3.4.5", "a.exe",
         "--version '1.2.3.4.5': more than four numbers"},
        {"company with a newline", &version_options::company, "A\nB", "a.exe",
         "--company: the text holds a control character"},
        {"copyright not UTF-8", &version_options::copyright, "\xFF", "a.exe", "--copyright: the text is not valid UTF-8"},
        {"empty description", &version_options::description, "", "a.exe", "--description: the text is empty"},
        {"long original filename", &version_options::original_filename, std::string(1024, 'x'), "a.exe",
         "--original-filename: the text has more than 1023 units"},
        {"output name not UTF-8", nullptr, "", "dir/\xFFout.exe", "give --original-filename"},
        {"empty product", &version_options::product, "", "a.exe", "--product"},
    };
    for (const auto &c : cases) {
        try {
            version_options options;
            // Only the option under test is set; the others stay unset and take their defaults, so
            // the refusal can come from nothing else.
            if (c.option)
                options.*c.option = c.value;
            resolve_version_settings(options, c.output);
            // Reached only when the settings were accepted. An exception of another type is not
            // caught and fails the test as well.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const pack_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

} // namespace
