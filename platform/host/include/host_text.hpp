// Text conversion between native UTF-8 and Java's UTF-16. Free of JNI.
#pragma once

#include <string>

// UTF-8 to UTF-16; malformed bytes become U+FFFD. A null pointer is empty text.
std::u16string to_ustring(const char* utf8);
std::u16string to_ustring(const std::string& utf8);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string to_utf8(const std::u16string& utf16);
