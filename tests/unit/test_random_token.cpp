// The run token against the worked examples and against an encoding of the
// generator's bytes computed here from first principles.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "paths/random_token.h"
#include "unit_support.h"

namespace {

// The eight bytes of xorshift32 (13, 17, 5) from a seed, 0 taken as 1.
std::string generator_bytes(uint32_t seed)
{
    // xorshift never leaves a state of zero, so a seed of 0 without this substitution would give
    // eight zero bytes.
    uint32_t state = seed == 0 ? 1 : seed;
    std::string bytes;
    for (int i = 0; i < 8; i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes += (char)(state & 0xFF);
    }
    return bytes;
}

// Standard base64 with the URL-safe alphabet, then the padding removed.
std::wstring base64url_without_padding(const std::string &bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::wstring text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = 0;
        // Eight bytes split into groups of 3, 3 and 2. The short last group is filled up with zero
        // bits.
        size_t count = bytes.size() - i < 3 ? bytes.size() - i : 3;
        for (size_t k = 0; k < 3; k++)
            group = (group << 8) | (k < count ? (unsigned char)bytes[i + k] : 0);
        // A group of count bytes needs count + 1 characters. The last group of two bytes gives
        // three characters and one '=', so 12 characters shrink to 11 below.
        for (size_t k = 0; k < 4; k++)
            text += k <= count ? (wchar_t)alphabet[(group >> (18 - 6 * k)) & 63] : L'=';
    }
    while (!text.empty() && text.back() == L'=')
        text.pop_back();
    return text;
}

std::wstring token_for(uint32_t seed)
{
    wchar_t token[RANDOM_TOKEN_UNITS + 4];
    // The marker in the spare units shows a write past the end of the token.
    for (wchar_t &unit : token)
        unit = L'#';
    random_token_from_seed(seed, token);
    EXPECT_EQ(token[11], 0) << "seed " << seed;
    EXPECT_EQ(token[12], L'#') << "seed " << seed << ": written past the 12 units";
    return token;
}

// Ten characters carry 60 of the 64 bits. The eleventh carries the last 4 bits and two zero bits,
// so its index is a multiple of 4: 0 is A, 4 is E, 60 is 8.
const std::wstring last_characters = L"AEIMQUYcgkosw048";

} // namespace

TEST(random_token, known_seeds_give_known_tokens)
{
    // Checked apart from the token, so a wrong generator can be told from a wrong encoding. The
    // bytes a5 a3 c4 give the indices 41, 26, 15, 4, which are "paPE".
    EXPECT_EQ(generator_bytes(0x12345678), std::string("\xa5\xa3\xc4\x98\x88\x4d\x1d\x29", 8));
    EXPECT_EQ(token_for(0x12345678), L"paPEmIhNHSk");
    EXPECT_EQ(token_for(1), L"IQHFT9HQGrI");
    EXPECT_EQ(token_for(0), L"IQHFT9HQGrI");
}

TEST(random_token, equals_unpadded_base64url_of_the_generator_bytes)
{
    std::vector<uint32_t> seeds = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x12345678, 0xDEADBEEF};
    // The product wraps modulo 2^32. The multiplier is odd, so different values of i give
    // different seeds.
    for (uint32_t i = 0; i < 2000; i++)
        seeds.push_back(i * 2654435761u);
    for (uint32_t seed : seeds) {
        std::wstring token = token_for(seed);
        ASSERT_EQ(token, base64url_without_padding(generator_bytes(seed))) << "seed " << seed;
        ASSERT_EQ(token.size(), 11u);
        ASSERT_NE(last_characters.find(token[10]), std::wstring::npos) << "seed " << seed;
    }
}

TEST(random_token, fresh_tokens_are_well_formed_and_vary)
{
    std::set<std::wstring> seen;
    for (int i = 0; i < 200; i++) {
        wchar_t token[RANDOM_TOKEN_UNITS];
        make_random_token(token);
        std::wstring text = token;
        ASSERT_EQ(text.size(), 11u);
        for (wchar_t c : text)
            ASSERT_TRUE(iswalnum(c) || c == L'-' || c == L'_') << narrow_text(text);
        ASSERT_NE(last_characters.find(text[10]), std::wstring::npos) << narrow_text(text);
        seen.insert(text);
    }
    // Seeded from the performance counter: a constant seed would give one token.
    EXPECT_GT(seen.size(), 1u);
}
