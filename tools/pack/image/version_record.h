// The version resource as one record, and the one table of its strings:
// each string's StringFileInfo key, the record's field that holds it and
// the packer's setting it takes its value from. The writer, the packer and
// every list of the strings take them from this table.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// English (United States), the language the launcher's texts are written in.
constexpr uint16_t language_en_us = 0x0409;

// What the version resource says. The four numbers fill both the file and
// the product version of VS_FIXEDFILEINFO; each text becomes a string of
// the StringFileInfo table under its own key, and an empty text is left
// out. The table is for language with code page 1200 (UTF-16), named in
// VarFileInfo's Translation.
struct version_fields {
    std::array<uint16_t, 4> numbers{};
    std::u16string product_name, product_version, file_version, file_description, company_name, legal_copyright,
        original_filename, internal_name;
    uint16_t language = language_en_us;
};

// What the version resource and the {PRODUCT} and {VERSION} keys get, as
// the packer resolves it from its options (resolve_version_settings).
struct version_settings {
    std::u16string product;           // ProductName; default "Mervax Application"
    std::u16string version;           // FileVersion and ProductVersion texts, and {VERSION}
    std::array<uint16_t, 4> numbers{}; // FILEVERSION and PRODUCTVERSION
    std::u16string company;           // CompanyName; empty: the resource has none
    std::u16string copyright;         // LegalCopyright; empty: none
    std::u16string description;       // FileDescription; default: the product
    std::u16string original_filename; // OriginalFilename; default: the output's file name
};

struct version_string_field {
    const char16_t *key;
    std::u16string version_fields::*field;
    std::u16string version_settings::*source; // nullptr: no option sets it
};

// In the order the strings are written.
inline constexpr version_string_field version_strings[] = {
    {u"CompanyName", &version_fields::company_name, &version_settings::company},
    {u"FileDescription", &version_fields::file_description, &version_settings::description},
    {u"FileVersion", &version_fields::file_version, &version_settings::version},
    {u"InternalName", &version_fields::internal_name, nullptr},
    {u"LegalCopyright", &version_fields::legal_copyright, &version_settings::copyright},
    {u"OriginalFilename", &version_fields::original_filename, &version_settings::original_filename},
    {u"ProductName", &version_fields::product_name, &version_settings::product},
    {u"ProductVersion", &version_fields::product_version, &version_settings::version},
};

// The record the launcher's version resource is written from.
inline version_fields version_record(const version_settings &settings)
{
    version_fields f;
    f.numbers = settings.numbers;
    for (const version_string_field &s : version_strings)
        if (s.source)
            f.*s.field = settings.*s.source;
    return f;
}
