// Text conversion and Java strings of the host bridge helpers.
#include "jvm.hpp"

#include "host_bridge.hpp"

#include <stdexcept>

using namespace jt;

// Checks three groups of bridge helpers against a live JVM: decoding UTF-8, carrying text to Java
// and back, and wrapping native arrays as Java references.
class HostBridge : public JvmTest {};

TEST_F(HostBridge, Utf8DecodesToUtf16AndMalformedBytesBecomeReplacementCharacters) {
    // The decoder replaces bytes, not whole sequences: E0 80 AF yields three replacement
    // characters, and in C3 followed by a parenthesis the parenthesis survives. The explicit
    // lengths keep the embedded NUL.
    const std::pair<std::string, std::u16string> cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"\xFF", u"\uFFFD"},
        {"\xC3", u"\uFFFD"},                   // truncated sequence
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},  // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"ok\xC3(", u"ok\uFFFD("},
    };
    for (const auto& c : cases) EXPECT_EQ(to_ustring(c.first), c.second) << c.first;
    EXPECT_EQ(to_ustring(static_cast<const char*>(nullptr)), u"");
}

TEST_F(HostBridge, JavaStringsRoundTripAsRealUtf8) {
    const std::string texts[] = {"", "caf\xC3\xA9", "\xF0\x9F\x98\x80 smile", std::string("nul\0inside", 10)};
    for (const auto& text : texts) {
        jstring s = vkjCreateStringFromUString(env_, to_ustring(text));
        ASSERT_NE(s, nullptr);
        // Java counts UTF-16 units, so the emoji text has length 2 + 6 = 8, although it takes 10
        // bytes.
        EXPECT_EQ(env_->GetStringLength(s), static_cast<jsize>(to_ustring(text).size()));
        // JNI's modified UTF-8 would fail here: it writes NUL and the emoji with different bytes.
        EXPECT_EQ(vkjGetStdString(env_, s), text);
        env_->DeleteLocalRef(s);
    }
    EXPECT_THROW(vkjGetStdString(env_, nullptr), std::invalid_argument);
}

TEST_F(HostBridge, ArrayReferencesCarryClassDimensionsAndData) {
    const auto array = dzArray::makeDouble({2, 2}, {1, 2, 3, 4});
    jobject ref = jCreateVkArrayRef(array.get());
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(callText(env_, ref, "toString"), "2x2 double [1.0, 2.0, 3.0, 4.0]");
    EXPECT_EQ(vkjReleaseObject(ref), 0);
    std::size_t bytes = 0;
    EXPECT_EQ(dzGetNumberOfBytes(array.get(), &bytes), 0);
    // Four doubles of 8 bytes each, measured after the Java reference was released.
    EXPECT_EQ(bytes, 32u);
}
