/*
 * Computes a bcrypt hash in plain C++ and checks a password by comparing that with a stored one.
 * The first 29 characters of a stored hash (variant, cost and salt) are the setting: the password
 * is hashed again under them and the two 60-character texts are compared. Hashing decodes the
 * salt, takes a Blowfish state through 2^cost rounds of key schedule and encrypts a fixed text
 * with the result. The starting state is worked out from pi at first use and then shared
 * unchanged; each hash alters a copy of its own.
 */
#include "sinks/prometheus/passwordhash.h"

#include <array>
#include <cstdint>
#include <vector>

namespace sensortool {

namespace {

// Blowfish's initial state is the fractional part of pi in hexadecimal: the
// 18 subkeys, then the four S-boxes of 256 words. It is computed here, to
// 1042 words, by Machin's formula pi = 16 atan(1/5) - 4 atan(1/239) in fixed
// point (word 0 the whole part), rather than copied in as a table.
constexpr std::size_t kStateWords = 18 + 4 * 256;

using Fixed = std::vector<std::uint32_t>;

// Long division in place, from the most significant word down; the last remainder is dropped. rest
// stays below d, so rest << 32 | w fits in 64 bits and the quotient in 32. With d = 5, {16, 0}
// becomes {3, 0x33333333}, which is 3.2.
void divide(Fixed &x, std::uint32_t d)
{
    std::uint64_t rest = 0;
    for (std::uint32_t &w : x) {
        const std::uint64_t v = rest << 32 | w;
        w = std::uint32_t(v / d);
        rest = v % d;
    }
}

// Works from the least significant word up, so that the carry (-1 for a borrow) reaches the next
// higher word. y needs at least as many words as x. {3, 0} less {0, 1} gives {2, 0xFFFFFFFF}: the
// low word falls to -1, gains 2^32 and borrows 1.
void add(Fixed &x, const Fixed &y, bool subtract)
{
    std::int64_t carry = 0;
    for (std::size_t i = x.size(); i-- > 0;) {
        std::int64_t v
            = std::int64_t(x[i]) + (subtract ? -std::int64_t(y[i]) : std::int64_t(y[i])) + carry;
        carry = 0;
        if (v < 0) {
            v += std::int64_t(1) << 32;
            carry = -1;
        } else if (v >= std::int64_t(1) << 32) {
            v -= std::int64_t(1) << 32;
            carry = 1;
        }
        x[i] = std::uint32_t(v);
    }
}

bool isZero(const Fixed &x)
{
    for (const std::uint32_t w : x) {
        if (w)
            return false;
    }
    return true;
}

// `times` x atan(1 / x) into `sum`, added or taken away.
void addArctan(Fixed &sum, std::uint32_t x, std::uint32_t times, bool subtract)
{
    // power holds times / x^(2k+1) and ends the series when it has shrunk to zero in fixed point.
    // For x = 5 and times = 16 the terms are 3.2, then 0.128 / 3 taken away, then 0.00512 / 5
    // added.
    Fixed power(sum.size(), 0);
    power[0] = times;
    divide(power, x);
    const std::uint32_t square = x * x;
    for (std::uint32_t k = 0; !isZero(power); ++k) {
        Fixed term = power;
        divide(term, 2 * k + 1);
        add(sum, term, subtract != (k % 2 == 1));
        divide(power, square);
    }
}

const std::array<std::uint32_t, kStateWords> &piWords()
{
    static const std::array<std::uint32_t, kStateWords> words = [] {
        // Divisions round down, so small errors gather in the lowest words; the guard words take
        // them and are left out of the copy below.
        Fixed pi(1 + kStateWords + 4, 0); // four guard words
        addArctan(pi, 5, 16, false);
        addArctan(pi, 239, 4, true);
        std::array<std::uint32_t, kStateWords> fraction {};
        for (std::size_t i = 0; i < kStateWords; ++i)
            fraction[i] = pi[1 + i];
        return fraction;
    }();
    return words;
}

struct Blowfish
{
    std::array<std::uint32_t, 18> p {};
    std::array<std::array<std::uint32_t, 256>, 4> s {};

    Blowfish()
    {
        const auto &pi = piWords();
        for (std::size_t i = 0; i < 18; ++i)
            p[i] = pi[i];
        // Box b starts at word 18 + 256 * b: box 1 at 274, and box 3 ends at 1041, the last word
        // there is.
        for (std::size_t b = 0; b < 4; ++b) {
            for (std::size_t i = 0; i < 256; ++i)
                s[b][i] = pi[18 + 256 * b + i];
        }
    }
    std::uint32_t f(std::uint32_t x) const
    {
        // A byte of x picks the word from each box, the highest byte from s[0]. The sums must wrap
        // at 2^32, as unsigned 32-bit addition does.
        return ((s[0][x >> 24] + s[1][(x >> 16) & 0xFF]) ^ s[2][(x >> 8) & 0xFF]) + s[3][x & 0xFF];
    }
    void encrypt(std::uint32_t &xl, std::uint32_t &xr) const
    {
        std::uint32_t l = xl;
        std::uint32_t r = xr;
        // Two of the sixteen rounds a pass: l and r trade roles instead of being swapped, and the
        // crossed assignment at the end gives the halves their final places.
        for (std::size_t i = 0; i < 16; i += 2) {
            l ^= p[i];
            r ^= f(l);
            r ^= p[i + 1];
            l ^= f(r);
        }
        l ^= p[16];
        r ^= p[17];
        xl = r;
        xr = l;
    }
};

// The next 4 bytes of `data`, big-endian, cyclically.
std::uint32_t streamWord(const std::vector<std::uint8_t> &data, std::size_t &at)
{
    // data must not be empty, as its size is the divisor below. at carries on from call to call:
    // {1, 2, 3} gives 0x01020301 first and leaves at on 1.
    std::uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
        word = word << 8 | data[at];
        at = (at + 1) % data.size();
    }
    return word;
}

// Blowfish's key schedule with a salt (none: `salt` empty), as bcrypt's
// expensive setup repeats it.
void expand(
    Blowfish &b, const std::vector<std::uint8_t> &salt, const std::vector<std::uint8_t> &key)
{
    // The 18 subkeys take 72 bytes of key, which is why bcryptHash cuts it there; a shorter key
    // repeats.
    std::size_t at = 0;
    for (std::uint32_t &word : b.p)
        word ^= streamWord(key, at);
    std::uint32_t l = 0;
    std::uint32_t r = 0;
    std::size_t saltAt = 0;
    // l and r run on from block to block, and encrypt already uses the entries replaced so far, so
    // the order (p, then the boxes from s[0]) is part of the result. A 16-byte salt feeds two
    // blocks and then repeats.
    const auto block = [&](std::uint32_t &a, std::uint32_t &c) {
        if (!salt.empty()) {
            l ^= streamWord(salt, saltAt);
            r ^= streamWord(salt, saltAt);
        }
        b.encrypt(l, r);
        a = l;
        c = r;
    };
    for (std::size_t i = 0; i < 18; i += 2)
        block(b.p[i], b.p[i + 1]);
    for (auto &box : b.s) {
        for (std::size_t i = 0; i < 256; i += 2)
            block(box[i], box[i + 1]);
    }
}

constexpr const char *kAlphabet
    = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

int digitOf(char c)
{
    for (int i = 0; i < 64; ++i) {
        if (kAlphabet[i] == c)
            return i;
    }
    return -1;
}

// bcrypt's own base 64 (its alphabet, no padding).
std::string encode(const std::uint8_t *data, std::size_t size)
{
    // Three bytes make four characters, a lone last byte two and a last pair three: 16 bytes of
    // salt give 22 characters, 23 of hash give 31.
    std::string text;
    for (std::size_t i = 0; i < size;) {
        std::uint32_t c1 = data[i++];
        text += kAlphabet[c1 >> 2];
        c1 = (c1 & 0x03) << 4;
        if (i >= size) {
            text += kAlphabet[c1];
            break;
        }
        std::uint32_t c2 = data[i++];
        c1 |= c2 >> 4;
        text += kAlphabet[c1];
        c1 = (c2 & 0x0F) << 2;
        if (i >= size) {
            text += kAlphabet[c1];
            break;
        }
        c2 = data[i++];
        c1 |= c2 >> 6;
        text += kAlphabet[c1];
        text += kAlphabet[c2 & 0x3F];
    }
    return text;
}

bool decode(const std::string &text, std::vector<std::uint8_t> &out, std::size_t size)
{
    // False when the text ends, or has a character outside the alphabet, before size bytes are
    // out. 22 characters give 16 bytes: five groups of four make 15, and the last two characters
    // make one more, their 4 spare bits dropped.
    out.clear();
    std::size_t i = 0;
    while (out.size() < size) {
        int c[4] = {-1, -1, -1, -1};
        for (int k = 0; k < 4 && i < text.size(); ++k)
            c[k] = digitOf(text[i++]);
        if (c[0] < 0 || c[1] < 0)
            return false;
        out.push_back(std::uint8_t(c[0] << 2 | (c[1] & 0x30) >> 4));
        if (out.size() >= size || c[2] < 0)
            break;
        out.push_back(std::uint8_t((c[1] & 0x0F) << 4 | (c[2] & 0x3C) >> 2));
        if (out.size() >= size || c[3] < 0)
            break;
        out.push_back(std::uint8_t((c[2] & 0x03) << 6 | c[3]));
    }
    return out.size() == size;
}

} // namespace

std::string bcryptHash(const std::string &password, const std::string &setting)
{
    // $2b$NN$ and 22 characters of salt.
    if (setting.size() < 29 || setting[0] != '$' || setting[1] != '2' || setting[3] != '$'
        || (setting[2] != 'a' && setting[2] != 'b' && setting[2] != 'y') || setting[6] != '$')
        return {};
    if (setting[4] < '0' || setting[4] > '3' || setting[5] < '0' || setting[5] > '9')
        return {};
    const int cost = (setting[4] - '0') * 10 + (setting[5] - '0');
    if (cost < 4 || cost > 31)
        return {};
    std::vector<std::uint8_t> salt;
    if (!decode(setting.substr(7, 22), salt, 16))
        return {};
    // The closing NUL is part of the key, so even an empty password leaves a byte to cycle over.
    // The cut comes after it: a password of 71 bytes keeps its NUL, one of 72 loses it.
    std::vector<std::uint8_t> key(password.begin(), password.end());
    key.push_back(0);
    if (key.size() > 72)
        key.resize(72);
    Blowfish b;
    expand(b, salt, key);
    // The cost is an exponent: 10 means 1024 rounds of two expansions, 11 twice that.
    for (std::uint64_t round = 0; round < (std::uint64_t(1) << cost); ++round) {
        expand(b, {}, key);
        expand(b, {}, salt);
    }
    std::array<std::uint32_t, 6> text {0x4F727068, 0x65616E42, 0x65686F6C, 0x64657253, 0x63727944,
        0x6F756274}; // "OrpheanBeholderScryDoubt"
    for (int i = 0; i < 64; ++i) {
        for (std::size_t j = 0; j < 6; j += 2)
            b.encrypt(text[j], text[j + 1]);
    }
    std::uint8_t bytes[24];
    for (std::size_t i = 0; i < 6; ++i) {
        for (int k = 0; k < 4; ++k)
            bytes[4 * i + std::size_t(k)] = std::uint8_t(text[i] >> (24 - 8 * k));
    }
    // encode takes 23 of the 24 bytes, as bcrypt's format does. 7 + 22 + 31 characters make the 60
    // that bcryptMatches expects.
    return setting.substr(0, 7) + encode(salt.data(), 16) + encode(bytes, 23);
}

bool bcryptMatches(const std::string &password, const std::string &hash)
{
    if (hash.size() != 60)
        return false;
    // A setting bcryptHash refuses comes back as an empty string, which the size check turns into
    // false.
    const std::string computed = bcryptHash(password, hash.substr(0, 29));
    if (computed.size() != hash.size())
        return false;
    // Compared in full whatever differs first, so the time says nothing.
    unsigned char differ = 0;
    for (std::size_t i = 0; i < hash.size(); ++i)
        differ |= static_cast<unsigned char>(computed[i] ^ hash[i]);
    return differ == 0;
}

} // namespace sensortool
