// Reading the launcher descriptor that the packer filled in: addresses are
// RVAs from the image's own base, so the values hold wherever the loader
// maps the image. Nothing it names is read before build_descriptor_intact
// has checked every field against the image's own headers and the checksum:
// a flipped byte of the file may make a field name any address.
#include "build_config/build_config.h"

#include <stddef.h>
#include <string.h>
#include <windows.h>

#include "payload/descriptor.h"
#include "payload/entry_digests.h"
#include "payload/format.h"
#include "payload/index_checksum.h"

extern "C" const launcher_descriptor launcher_descriptor_record;
extern "C" IMAGE_DOS_HEADER __ImageBase;

// The compiler sees the record's initial values (all zero but the magic)
// only in prebuilt_record.cpp, so it cannot fold them into the reads here;
// reading through volatile keeps that true should the two files ever be
// optimised together (link-time optimisation), which would otherwise turn
// every launcher into one without a payload.
static uint32_t descriptor_u32(const uint32_t *field)
{
    return *(const volatile uint32_t *)field;
}

static uint64_t descriptor_u64(const uint64_t *field)
{
    return *(const volatile uint64_t *)field;
}

static const unsigned char *at_rva(uint32_t rva)
{
    return (const unsigned char *)&__ImageBase + rva;
}

// Byte by byte through volatile, for the reason above; all zero in a
// prebuilt image, which has no payload for it to match.
void build_index_checksum(unsigned char checksum[32])
{
    for (size_t i = 0; i < sizeof launcher_descriptor_record.index_checksum; i++)
        checksum[i] = *(const volatile uint8_t *)&launcher_descriptor_record.index_checksum[i];
}

// RVA 0 is the image's own headers, never a text: the descriptor was not
// filled in.
static const wchar_t *descriptor_text(const uint32_t *rva_field, const wchar_t *unfilled)
{
    uint32_t rva = descriptor_u32(rva_field);
    if (rva == 0)
        return unfilled;
    return (const wchar_t *)at_rva(rva);
}

uint64_t payload_block_size(void)
{
    return descriptor_u64(&launcher_descriptor_record.block_size);
}

const unsigned char *payload_block(void)
{
    if (payload_block_size() == 0)
        return NULL;
    return at_rva(descriptor_u32(&launcher_descriptor_record.block_rva));
}

// The address of `size` bytes at `rva` when they lie wholly inside one
// section of this image that the loader maps readable and not writable, and
// inside SizeOfImage; NULL otherwise. The headers are the loader's, read
// where it mapped them.
static const unsigned char *read_only_range(uint32_t rva, uint64_t size)
{
    // Through volatile: the compiler takes __ImageBase for the DOS header
    // alone and would count the headers past it as outside the object.
    const unsigned char *volatile mapped = (const unsigned char *)&__ImageBase;
    const unsigned char *base = mapped;
    const IMAGE_NT_HEADERS64 *headers = (const IMAGE_NT_HEADERS64 *)(base + __ImageBase.e_lfanew);
    uint64_t image_size = headers->OptionalHeader.SizeOfImage;
    // RVA 0 is the image's own headers, never the packer's data.
    if (rva == 0 || size > image_size || rva > image_size - size)
        return NULL;
    const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(headers);
    for (WORD i = 0; i < headers->FileHeader.NumberOfSections; i++, section++) {
        uint64_t start = section->VirtualAddress, length = section->Misc.VirtualSize;
        if (rva < start || rva - start > length || size > length - (rva - start))
            continue;
        DWORD kind = section->Characteristics;
        if ((kind & IMAGE_SCN_MEM_READ) == 0 || (kind & IMAGE_SCN_MEM_WRITE) != 0)
            return NULL;
        return at_rva(rva);
    }
    return NULL;
}

// A text of `units` units and its NUL unit, inside the read-only data and
// no longer than the launcher's path buffers could use; NULL otherwise.
static const unsigned char *checked_text(uint32_t rva, uint32_t units)
{
    if (units > PAYLOAD_FULL_PATH_MAX_TEXT_UNITS)
        return NULL;
    const unsigned char *text = read_only_range(rva, 2 * ((uint64_t)units + 1));
    if (text == NULL || text[2 * (size_t)units] != 0 || text[2 * (size_t)units + 1] != 0)
        return NULL;
    return text;
}

bool build_descriptor_intact(void)
{
    // One copy, byte by byte through volatile (see descriptor_u32), so that
    // every value checked here is the one hashed.
    unsigned char bytes[sizeof(launcher_descriptor)];
    for (size_t i = 0; i < sizeof bytes; i++)
        bytes[i] = *((const volatile unsigned char *)&launcher_descriptor_record + i);
    launcher_descriptor d;
    memcpy(&d, bytes, sizeof d);
    // The magic is the checksum's: a second copy of it here would be a
    // second descriptor to the packer, which finds the record by it.
    if (d.layout_version != LAUNCHER_DESCRIPTOR_LAYOUT_VERSION || d.reserved != 0 ||
        (d.options & ~(uint32_t)LAUNCHER_OPTIONS_KNOWN) != 0)
        return false;
    // The smallest block holds its header and its trailer.
    if (d.block_size < PAYLOAD_HEADER_BYTES + PAYLOAD_TRAILER_BYTES)
        return false;
    descriptor_covered_bytes covered = {};
    covered.block = read_only_range(d.block_rva, d.block_size);
    covered.target_spec = checked_text(d.target_spec_rva, d.target_spec_units);
    covered.product = checked_text(d.product_rva, d.product_units);
    covered.version = checked_text(d.version_rva, d.version_units);
    if (covered.block == NULL || covered.target_spec == NULL || covered.product == NULL || covered.version == NULL)
        return false;
    if (d.cache_spec_units != 0 && (covered.cache_spec = checked_text(d.cache_spec_rva, d.cache_spec_units)) == NULL)
        return false;
    if (d.entry_digests_size != 0 &&
        (covered.entry_digests = read_only_range(d.entry_digests_rva, d.entry_digests_size)) == NULL)
        return false;
    unsigned char checksum[PAYLOAD_INDEX_CHECKSUM_BYTES];
    launcher_descriptor_checksum(bytes, &covered, checksum);
    return memcmp(checksum, d.index_checksum, sizeof checksum) == 0;
}

// An image that was never completed is refused by build_descriptor_intact;
// should anything read its spec all the same, it is the default one, never
// a spec made of the image's headers.
const wchar_t *build_target_spec(void)
{
    return descriptor_text(&launcher_descriptor_record.target_spec_rva, DEFAULT_TARGET_SPEC_WIDE);
}

const wchar_t *build_product_name(void)
{
    return descriptor_text(&launcher_descriptor_record.product_rva, L"");
}

const wchar_t *build_version_text(void)
{
    return descriptor_text(&launcher_descriptor_record.version_rva, L"");
}

uint32_t build_options(void)
{
    return descriptor_u32(&launcher_descriptor_record.options);
}

const wchar_t *build_cache_spec(void)
{
    return descriptor_text(&launcher_descriptor_record.cache_spec_rva, DEFAULT_CACHE_SPEC_WIDE);
}

const unsigned char *build_entry_digests(uint32_t *bytes)
{
    uint32_t rva = descriptor_u32(&launcher_descriptor_record.entry_digests_rva);
    *bytes = rva == 0 ? 0 : descriptor_u32(&launcher_descriptor_record.entry_digests_size);
    return rva == 0 ? NULL : at_rva(rva);
}
