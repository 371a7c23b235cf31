// Numbers read correctly rounded and written in their shortest form.
#include "navo/in_vornak/json_text.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace json = boost::json;
namespace json_text = navo::in_vornak::json_text;

namespace {

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal. The memcpy is the
// well-defined way to reinterpret the bytes.
std::uint64_t bits(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

double from_bits(std::uint64_t b) {
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

// Integers are converted to double here too, so one helper serves every kind of number. A value
// that is no number gives NaN, whose bits match none of the expected values.
double read_number(const char* text) {
    json::value v = json_text::parse(text);
    EXPECT_TRUE(v.is_number()) << text;
    return v.is_number() ? v.to_number<double>() : std::nan("");
}

TEST(JsonTextParse, NumbersAreTheCorrectlyRoundedDoubleOfTheirText) {
    const double inf = std::numeric_limits<double>::infinity();
    // Hexadecimal literals give the expected bits without a decimal conversion. Ties go to the
    // even neighbour: 9007199254740993 is 2^53 + 1, halfway between ...992 and ...994, and becomes
    // ...992. Half of the smallest subnormal is a little over 2.4703282292062327e-324, so that
    // text rounds to zero while the one ending in 28 rounds up to 0x1p-1074.
    const std::pair<const char*, double> cases[] = {
        {"0", 0.0},
        {"-0", -0.0},
        {"-0.0", -0.0},
        {"-0e+5", -0.0},
        {"0e999999", 0.0},
        {"0.1", 0x1.999999999999ap-4},
        {"0.21768600094448443", 0x1.bdd22876d424cp-3},
        {"0.30000000000000004", 0x1.3333333333334p-2},
        {"2.5", 2.5},
        {"1e23", 0x1.52d02c7e14af6p+76},
        {"8.98846567431158e307", 0x1p+1023},
        // Subnormals, and the halfway cases around the smallest of them.
        {"5e-324", 0x1p-1074},
        {"4.9406564584124654e-324", 0x1p-1074},
        {"2.4703282292062328e-324", 0x1p-1074},
        {"2.4703282292062327e-324", 0.0},
        {"-2.4703282292062327e-324", -0.0},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000001",
         0.0},
        {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
        {"2.2250738585072012e-308", 0x1p-1022},
        {"2.2250738585072014e-308", 0x1p-1022},
        // The largest finite double, and the first text past its rounding range.
        {"1.7976931348623157e308", DBL_MAX},
        {"1.7976931348623158e308", DBL_MAX},
        {"1.7976931348623158079e308", DBL_MAX},
        {"1.797693134862315808e308", inf},
        {"1.7976931348623159e308", inf},
        {"-1.7976931348623159e308", -inf},
        {"1e400", inf},
        {"0.0001e-400", 0.0},
        {"1000000000000000000000000000000000000000e300", inf},
        // Integers: exact in int64 and uint64, and rounded beyond them.
        {"9007199254740993", 9007199254740992.0},
        {"9007199254740995", 9007199254740996.0},
        {"-9223372036854775808", -0x1p63},
        {"18446744073709551615", 0x1p64},
        {"18446744073709551616", 0x1p64},
        {"-18446744073709551617", -0x1p64},
        {"123456789012345678901234567890", 0x1.8ee90ff6c373ep+96},
        // Exponent forms.
        {"1E+2", 100.0},
        {"1e-7", 1e-7},
        {"-1.5E-3", -0.0015},
        {"12.5e1", 125.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(bits(read_number(c.first)), bits(c.second)) << read_number(c.first);
        // The same inside a document.
        json::value list = json_text::parse(std::string("{\"a\":[1, ") + c.first + " ]}");
        // Here a blank and a bracket follow the number, so the reader must find its end inside the
        // text, not at the end of the input.
        EXPECT_EQ(bits(list.at("a").at(1).to_number<double>()), bits(c.second));
    }
    // Integers that an int64 holds stay integers, so counts read as counts.
    EXPECT_TRUE(json_text::parse("42").is_int64());
    EXPECT_TRUE(json_text::parse("-42").is_int64());
    // This value is too large for int64 but is the largest uint64, so it stays an exact integer.
    EXPECT_TRUE(json_text::parse("18446744073709551615").is_uint64());
    // An integer has no negative zero, so "-0" must become a double to keep its sign.
    EXPECT_TRUE(json_text::parse("-0").is_double());
}

TEST(JsonTextParse, RefusesWhatIsNotOneJsonDocument) {
    // Several of these, such as "+1", ".5", "1." and "NaN", are accepted by strtod but are not
    // JSON. The huge exponent in "1e99999999999" is refused, although "1e400" is read as infinity.
    const char* cases[] = {"", " ", "[1,", "1 2", "01", "-", "1.", ".5", "1e", "+1", "NaN", "Infinity", "[1]x",
                           "1e99999999999", "{\"a\"}", "\"\\x\""};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        boost::system::error_code ec;
        // With an error code the parser reports through it and returns null; without one it
        // throws. Each text must fail both ways.
        json::value v = json_text::parse(text, ec);
        EXPECT_TRUE(ec);
        EXPECT_TRUE(v.is_null());
        EXPECT_THROW(json_text::parse(text), boost::system::system_error);
    }
    // Blanks around a document are fine.
    EXPECT_EQ(json_text::parse(" \n[1]\r\n\t"), json::parse("[1]"));
}

TEST(JsonTextWrite, NumbersInTheShortestFormThatReadsBack) {
    // Plain digits are used from 1e-6 up to, but not including, 1e21, and an exponent outside that
    // range: 1e20 is written out, 1e21 becomes "1e+21", 1e-7 stays "1e-7". Beyond the shortest
    // digits zeros fill the places, so 2^64 ends in 2000, not 1616. NaN and infinity have no JSON
    // form and become null.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {3.0, "3"},
        {-7.0, "-7"},
        {2.5, "2.5"},
        {0.1, "0.1"},
        {-0.1, "-0.1"},
        {1234.5678, "1234.5678"},
        {0.21768600094448443, "0.21768600094448443"},
        {0.30000000000000004, "0.30000000000000004"},
        {1e-6, "0.000001"},
        {1.5e-6, "0.0000015"},
        {0.000123, "0.000123"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {-1.5e-10, "-1.5e-10"},
        {1.23e-18, "1.23e-18"},
        {1e20, "100000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {1e21, "1e+21"},
        {1.2345e21, "1.2345e+21"},
        {9007199254740992.0, "9007199254740992"},
        {9007199254740994.0, "9007199254740994"},
        {0x1p64, "18446744073709552000"},
        {1e308, "1e+308"},
        {1.5e300, "1.5e+300"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {-DBL_MAX, "-1.7976931348623157e+308"},
        {0x1p-1022, "2.2250738585072014e-308"},
        {0x0.fffffffffffffp-1022, "2.225073858507201e-308"},
        {0x1p-1074, "5e-324"},
        {-0x1p-1074, "-5e-324"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        EXPECT_EQ(json_text::number(c.first), c.second);
        EXPECT_EQ(json_text::write(json::value(c.first)), c.second);
    }
    // The minimum is built by subtraction because 9223372036854775808 does not fit an int64 before
    // the minus applies. Values stored as integers keep all their digits, unlike the double 2^64
    // above.
    EXPECT_EQ(json_text::write(json::value(std::int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
    EXPECT_EQ(json_text::write(json::value(std::uint64_t{18446744073709551615u})), "18446744073709551615");
}

TEST(JsonTextWrite, EverythingButDoublesAsBoostWritesIt) {
    // No text here contains a double, as only their form may differ from Boost's. They cover
    // escapes, control characters, a surrogate pair, an empty key, empty containers and the
    // integer limits.
    const char* texts[] = {
        R"({"a":[1,-2,true,false,null],"b":{"c":"d"},"":[]})",
        R"(["\"quoted\" \\ back\/slash", "tab\there", "nl\nline", "\u0001\u001f\u007f", "h\u00e9llo \ud83d\ude00"])",
        R"([[[]],{},"",18446744073709551615,-9223372036854775808])",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Boost parses the input, so the writer is checked independently of our own reader, which
        // takes part only in the last comparison.
        const json::value v = json::parse(text);
        EXPECT_EQ(json_text::write(v), json::serialize(v));
        EXPECT_EQ(json_text::parse(json_text::write(v)), v);
    }
}

// The number of significant digits in the shortest decimal text that reads
// back to d, found with printf and strtod alone.
int shortest_digits(double d) {
    // The precision counts digits after the point, so a text has precision + 1 significant digits:
    // 0.1 prints as "1e-01" at precision 0, reads back, and gives 1. Seventeen digits are enough
    // for any finite double, hence the bound.
    for (int precision = 0; precision < 17; ++precision) {
        char text[40];
        std::snprintf(text, sizeof text, "%.*e", precision, d);
        if (bits(std::strtod(text, nullptr)) == bits(d)) return precision + 1;
    }
    return 17;
}

// Zeros at either end only hold places and are not counted: "0.0000015" has 2 significant digits
// and "100000000000000000000" has 1. Stopping at the "e" leaves out the exponent's digits.
int significant_digits(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c == 'e') break;
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    const std::size_t first = digits.find_first_not_of('0');
    // A text of zeros alone counts as one digit, which agrees with shortest_digits(0.0).
    if (first == std::string::npos) return 1;
    const std::size_t last = digits.find_last_not_of('0');
    return static_cast<int>(last - first + 1);
}

TEST(JsonTextRoundTrip, RandomDoublesOfEveryExponentComeBackBitForBit) {
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937_64 random(20240917);
    int tried = 0;
    for (int i = 0; i < 20000; ++i) {
        // Random bits, unlike random values from a range, make every exponent equally likely, so
        // tiny and huge doubles are tried as often as ordinary ones.
        const double d = from_bits(random());
        // Patterns whose exponent bits are all ones are infinities or NaNs, which are written as
        // null and cannot come back.
        if (!std::isfinite(d)) continue;
        ++tried;
        const std::string text = json_text::number(d);
        SCOPED_TRACE(text);
        // Read back by our reader and by strtod, and no longer than needed.
        ASSERT_EQ(bits(read_number(text.c_str())), bits(d));
        ASSERT_EQ(bits(std::strtod(text.c_str(), nullptr)), bits(d));
        // Reading back alone would also pass for a text with needless digits; equal counts show
        // that it is the shortest.
        ASSERT_EQ(significant_digits(text), shortest_digits(d));
        // The text written by printf with 17 digits reads back as well.
        char long_text[40];
        // One digit before the point and 16 after make 17, often a different decimal text for the
        // same double than the shortest one.
        std::snprintf(long_text, sizeof long_text, "%.16e", d);
        ASSERT_EQ(bits(read_number(long_text)), bits(d)) << long_text;
    }
    // About 1 pattern in 2048 is not finite, so some 10 of 20000 are skipped. The bound catches a
    // loop that skips nearly everything and so checks nothing.
    EXPECT_GT(tried, 19000);
}

}  // namespace
