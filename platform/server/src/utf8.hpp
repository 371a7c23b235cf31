// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// past U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace navo {
namespace in_vornak {

struct Utf8Piece {
    bool valid;
    std::size_t length;  // of the sequence, or of its maximal ill-formed subpart
};

// The sequence that begins `text`, which is not empty.
inline Utf8Piece utf8_piece(std::string_view text) {
    const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(0);
    if (c < 0x80) return {true, 1};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {false, 1};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (k >= text.size()) return {false, k};
        const unsigned char b = byte(k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {false, k};
    }
    return {true, need + 1};
}

}  // namespace in_vornak
}  // namespace navo
