/*
 * Converts text between UTF-8 and UTF-16 without ever failing on malformed input. Each direction
 * walks its input once, builds a code point and writes it in the other encoding, putting U+FFFD
 * where the input is ill-formed. Damaged text therefore does not survive a round trip unchanged,
 * but well-formed text does.
 */
#include "host_text.hpp"

#include <cstring>

std::u16string to_ustring(const std::string& s) {
    std::u16string out;
    // Enough for any input: a sequence of one to three bytes gives one unit, four bytes give two,
    // and a replacement uses up at least one byte.
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        char32_t cp;
        std::size_t len;
        if (c < 0x80) { cp = c; len = 1; }
        else if (c >= 0xC2 && c < 0xE0) { cp = c & 0x1F; len = 2; }
        else if (c >= 0xE0 && c < 0xF0) { cp = c & 0x0F; len = 3; }
        else if (c >= 0xF0 && c < 0xF5) { cp = c & 0x07; len = 4; }
        else { out.push_back(0xFFFD); ++i; continue; }
        std::size_t j = 1;
        for (; j < len && i + j < n; ++j) {
            unsigned char cc = p[i + j];
            if ((cc & 0xC0) != 0x80) break;
            // Only the second byte can reveal these cases: after E0 or F0 a low value is an
            // overlong form, after ED a high one is a surrogate, and after F4 a high one exceeds
            // U+10FFFF.
            if (j == 1 && ((len == 3 && c == 0xE0 && cc < 0xA0) || (len == 3 && c == 0xED && cc > 0x9F) ||
                           (len == 4 && c == 0xF0 && cc < 0x90) || (len == 4 && c == 0xF4 && cc > 0x8F)))
                break;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // j counts the bytes accepted so far, and the offending byte is left for the next round:
        // E2 82 41 becomes U+FFFD followed by "A".
        if (j < len) { out.push_back(0xFFFD); i += j; continue; }
        i += len;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower ten bits 0x200 give
            // DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string to_utf8(const std::u16string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            // Reverses the split: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra
            // increment skips the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // U+00E9 becomes C3 A9: the top bits go in the lead byte, the low six in the
            // continuation byte.
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// A null pointer is read as empty text.
std::u16string to_ustring(const char* utf8) { return to_ustring(std::string(utf8 ? utf8 : "")); }
