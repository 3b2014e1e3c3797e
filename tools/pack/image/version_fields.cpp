// Version text parsing and the defaults of the version resource's fields.
#include "tools/pack/image/version_fields.h"

#include "tools/pack/folder/app_folder.h"
#include "tools/pack/host/pack_error.h"
#include "payload/format.h"
#include "tools/pack/host/text_utf.h"

namespace {

// Turns the packer's optional version options into one checked settings record.
// resolve_version_settings goes option by option, puts in a default where one is left out and
// passes the text through checked_text, which converts it to UTF-16 and throws pack_error for a
// text it refuses. The version also goes through parse_version, which returns a problem text
// instead of throwing, so that the caller can put the option and its value in front.
const char *const default_product = "Mervax Application";
const char *const version_form = "; a version is one to four numbers from 0 to 65535 separated by dots, as in 1.2.3.4";

std::u16string checked_text(const std::string &option, const std::string &text, bool may_be_empty)
{
    std::optional<std::u16string> units = utf8_to_utf16(text);
    if (!units)
        throw pack_error("--" + option + ": the text is not valid UTF-8");
    if (units->empty() && !may_be_empty)
        throw pack_error("--" + option + ": the text is empty");
    // The limit counts UTF-16 units, not bytes or characters: a character outside the Basic
    // Multilingual Plane takes two.
    if (units->size() > version_text_max_units)
        throw pack_error("--" + option + ": the text has more than " + std::to_string(version_text_max_units) +
                         " units");
    for (char16_t c : *units)
        if (c < 0x20 || c == 0x7F)
            throw pack_error("--" + option + ": the text holds a control character");
    return *units;
}

// The character at byte i: its whole UTF-8 sequence, not one byte of it.
std::string character_at(const std::string &text, size_t i)
{
    size_t end = i + 1;
    // UTF-8 continuation bytes have the form 10xxxxxx, so for "é" (C3 A9) the loop takes A9 along
    // with C3.
    while (end < text.size() && ((unsigned char)text[end] & 0xC0) == 0x80)
        end++;
    return text.substr(i, end - i);
}

} // namespace

parsed_version parse_version(const std::string &text)
{
    parsed_version v;
    if (text.empty()) {
        v.problem = "the version is empty" + std::string(version_form);
        return v;
    }
    size_t field = 0, i = 0;
    while (true) {
        // Reached with 4 only after a fourth number and another dot, as in "1.2.3.4."; it keeps
        // the store below inside the array.
        if (field == 4) {
            v.problem = "more than four numbers" + std::string(version_form);
            return v;
        }
        const size_t start = i;
        uint32_t n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            n = n * 10 + (uint32_t)(text[i] - '0');
            // Checked after each digit, so n is at most 655359 here and cannot wrap, however long
            // the run of digits.
            if (n > 65535) {
                v.problem = "number " + std::to_string(field + 1) + " is larger than 65535" + version_form;
                return v;
            }
            i++;
        }
        // No digit was read: "1..2" and "1." report number 2 as missing, while "1.x" names the x.
        if (i == start) {
            v.problem = (i < text.size() && text[i] != '.'
                             ? shown_name(character_at(text, i)) + " where a number belongs"
                             : "number " + std::to_string(field + 1) + " is missing") +
                        version_form;
            return v;
        }
        v.numbers[field++] = (uint16_t)n;
        if (i == text.size())
            return v;
        if (text[i] != '.') {
            v.problem = shown_name(character_at(text, i)) + " where a dot or a digit belongs" + version_form;
            return v;
        }
        i++;
    }
}

version_settings resolve_version_settings(const version_options &given, const std::string &output_path)
{
    version_settings s;
    s.product = checked_text("product", given.product.value_or(default_product), false);

    const std::string version = given.version.value_or(DEFAULT_VERSION_TEXT);
    parsed_version parsed = parse_version(version);
    if (!parsed.problem.empty())
        throw pack_error("--version " + shown_name(version) + ": " + parsed.problem);
    // The text stays as typed while the numbers are padded: "1.2" is shown as 1.2 and counts as 1,
    // 2, 0, 0. Leading zeros can still make it too long.
    s.version = checked_text("version", version, false);
    s.numbers = parsed.numbers;

    s.company = checked_text("company", given.company.value_or(""), true);
    s.copyright = checked_text("copyright", given.copyright.value_or(""), true);
    s.description = given.description ? checked_text("description", *given.description, false) : s.product;

    if (given.original_filename) {
        s.original_filename = checked_text("original-filename", *given.original_filename, false);
    } else {
        // After the last separator of either system: the Windows packer's
        // output paths use '\\', and no Windows file name holds one.
        const size_t slash = output_path.find_last_of("/\\");
        const std::string name = slash == std::string::npos ? output_path : output_path.substr(slash + 1);
        // Tested ahead of checked_text, whose message would blame an option the user did not give.
        if (!utf8_to_utf16(name))
            throw pack_error("the output's file name is not valid UTF-8: give --original-filename");
        s.original_filename = checked_text("original-filename", name, false);
    }
    return s;
}
