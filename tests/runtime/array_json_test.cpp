/*
 * Checks the conversion of JSON to arrays and back, the reading and writing of errors, and a scan
 * that passes request bodies and answer lines on as text. Most tests run a table of inputs, each
 * under a trace that names the failing case. The full reading, which parses the JSON and builds
 * each array, is the yardstick for the scan. Text the scan accepts must read as the same classes,
 * shapes and bytes as the full reading gives. Text it declines is no error in itself, since the
 * full reading then decides.
 */
#include "runtime/array_json.hpp"
#include "runtime/component_runtime.hpp"
#include "runtime/line_protocol.hpp"
#include "navo/in_vornak/json_text.hpp"

#include <boost/json.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace json = boost::json;
using namespace navo::in_vornak;
using namespace navo::in_vornak::runtime;

namespace {

using Dims = std::vector<std::size_t>;

// One JSON text and the array it must become. Elements are listed row by row, so [[1,2],[3,4]]
// gives 1, 2, 3, 4. Only the char cases use text; the others leave it null and fill values.
struct FromCase {
    const char* json;
    dzClass cls;
    Dims dims;
    std::vector<double> values;  // doubles, or 0/1 for logicals
    const char* text;            // char arrays
};

TEST(ArrayFromJson, MapsValuesToClassDimensionsAndElements) {
    // A lone value is 1x1 and a flat list is one row, so [1,2,3] and [[1,2,3]] both give 1x3,
    // while [[[7]]] keeps its three dimensions. Both [] and null give the 0x0 double. Char
    // dimensions count UTF-16 units, not characters: the surrogate pair is one character but 1x2.
    // The largest 64-bit integer has no exact double, so the expected literal rounds just as the
    // input does.
    const FromCase cases[] = {
        {"3", dzClass::Double, {1, 1}, {3}, nullptr},
        {"-2.5", dzClass::Double, {1, 1}, {-2.5}, nullptr},
        {"18446744073709551615", dzClass::Double, {1, 1}, {18446744073709551615.0}, nullptr},
        {"[1,2,3]", dzClass::Double, {1, 3}, {1, 2, 3}, nullptr},
        {"[[1,2,3]]", dzClass::Double, {1, 3}, {1, 2, 3}, nullptr},
        {"[[1],[2],[3]]", dzClass::Double, {3, 1}, {1, 2, 3}, nullptr},
        {"[[1,2],[3,4]]", dzClass::Double, {2, 2}, {1, 2, 3, 4}, nullptr},
        {"[[[1,2]],[[3,4]],[[5,6]]]", dzClass::Double, {3, 1, 2}, {1, 2, 3, 4, 5, 6}, nullptr},
        {"[[[7]]]", dzClass::Double, {1, 1, 1}, {7}, nullptr},
        {"[]", dzClass::Double, {0, 0}, {}, nullptr},
        {"[[],[]]", dzClass::Double, {2, 0}, {}, nullptr},
        {"null", dzClass::Double, {0, 0}, {}, nullptr},
        {"true", dzClass::Logical, {1, 1}, {1}, nullptr},
        {"[true,false,true]", dzClass::Logical, {1, 3}, {1, 0, 1}, nullptr},
        {"[[true],[false]]", dzClass::Logical, {2, 1}, {1, 0}, nullptr},
        {"\"h\\u00e9llo\"", dzClass::Char, {1, 5}, {}, "h\xc3\xa9llo"},
        {"\"\"", dzClass::Char, {1, 0}, {}, ""},
        {"\"\\ud83d\\ude00\"", dzClass::Char, {1, 2}, {}, "\xf0\x9f\x98\x80"},
    };
    for (const FromCase& c : cases) {
        SCOPED_TRACE(c.json);
        auto a = array_from_json(json::parse(c.json));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->classId(), c.cls);
        EXPECT_EQ(a->dims(), c.dims);
        // Chars are compared as UTF-8 text and skip the element loop, whose accessors are for
        // numbers and logicals.
        if (c.cls == dzClass::Char) {
            EXPECT_EQ(a->charsUtf8(), c.text);
            continue;
        }
        // Fatal on a mismatch, since the loop below indexes the array by the expected count.
        ASSERT_EQ(a->numberOfElements(), c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            if (c.cls == dzClass::Logical)
                EXPECT_EQ(a->logicalAt(i), c.values[i] != 0) << i;
            else
                EXPECT_EQ(a->doubleAt(i), c.values[i]) << i;
        }
    }
}

TEST(ArrayFromJson, RejectsWhatIsNoArray) {
    // Each input goes with a part of the message it must raise. A list has to hold one kind of
    // value at one depth and length: [[1],2] and [[],[1]] are both ragged. A null is the empty
    // array only when it stands alone, not inside a list.
    const std::pair<const char*, const char*> cases[] = {
        {"{}", "object"},
        {"{\"a\":1}", "object"},
        {"[{\"a\":1}]", "object"},
        {"[1,true]", "mixes"},
        {"[true,1]", "mixes"},
        {"[true,null]", "a null inside a list"},
        {"[[1,2],[3]]", "ragged"},
        {"[[1],2]", "ragged"},
        {"[1,[2]]", "ragged"},
        {"[[],[1]]", "ragged"},
        {"[[[1]],[2]]", "ragged"},
        {"[\"a\",\"b\"]", "string"},
        // Nothing stands for a non-finite number.
        {"[1,null]", "a null inside a list"},
        {"[[null]]", "a null inside a list"},
        {"1e400", "not a finite number (+Inf)"},
        {"-1e400", "not a finite number (-Inf)"},
        {"[1,1e999]", "not a finite number (+Inf)"},
        {"[[1],[-1e309]]", "not a finite number (-Inf)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        try {
            // The numbers too large for a double get past the parser; the refusal that names the
            // infinity comes from the array conversion.
            array_from_json(json::parse(c.first));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.second), std::string::npos) << e.what();
        }
    }
}

// Builds a char array of any shape straight from UTF-16 units, two bytes each in the machine's own
// byte order. The dimensions must multiply to the number of units: {2, 3} goes with the six units
// of "abcdef", 12 bytes.
boost::shared_ptr<dzArray> chars(Dims dims, const std::u16string& units) {
    std::vector<std::uint8_t> bytes(units.size() * 2);
    // An empty vector may return a null pointer, which memcpy does not allow even for zero bytes.
    if (!bytes.empty()) std::memcpy(bytes.data(), units.data(), bytes.size());
    return boost::make_shared<dzArray>(dzClass::Char, std::move(dims), std::move(bytes));
}

TEST(ArrayToJson, WritesScalarsRowsAndNestedLists) {
    // One dimension of 3 writes like 1x3, while 3x1 nests each element in its own list. Empty
    // arrays keep what the nesting can show: 1x0 is [] but 2x0 is [[],[]]. A 0x0 char array is ""
    // and not []. A char matrix becomes one string per row, a form array_from_json refuses, so it
    // has no way back. Negative zero keeps its sign.
    const std::pair<boost::shared_ptr<dzArray>, const char*> cases[] = {
        {dzArray::makeScalar(3), "3"},
        {dzArray::makeScalar(2.5), "2.5"},
        {dzArray::makeScalar(-0.0), "-0"},
        {dzArray::makeScalar(1e300), "1e+300"},
        {dzArray::makeScalar(0.1), "0.1"},
        {dzArray::makeDouble({1, 3}, {5e-324, -1e-7, 123456789012345680000.0}), "[5e-324,-1e-7,123456789012345680000]"},
        {dzArray::makeDouble({1, 3}, {1, 2, 3}), "[1,2,3]"},
        {dzArray::makeDouble({3}, {1, 2, 3}), "[1,2,3]"},
        {dzArray::makeDouble({3, 1}, {1, 2, 3}), "[[1],[2],[3]]"},
        {dzArray::makeDouble({2, 3}, {1, 2, 3, 4, 5, 6}), "[[1,2,3],[4,5,6]]"},
        {dzArray::makeDouble({2, 1, 2}, {1, 2, 3, 4}), "[[[1,2]],[[3,4]]]"},
        {dzArray::makeEmpty(), "[]"},
        {dzArray::makeDouble({1, 0}, {}), "[]"},
        {dzArray::makeDouble({2, 0}, {}), "[[],[]]"},
        {dzArray::makeLogical({1, 1}, {true}), "true"},
        {dzArray::makeLogical({1, 2}, {true, false}), "[true,false]"},
        {dzArray::makeLogical({2, 1}, {false, true}), "[[false],[true]]"},
        {dzArray::makeChar("h\xc3\xa9llo"), "\"h\xc3\xa9llo\""},
        {dzArray::makeChar(""), "\"\""},
        {chars({0, 0}, u""), "\"\""},
        {chars({2, 3}, u"abcdef"), "[\"abc\",\"def\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        EXPECT_EQ(json_text::write(array_to_json(*c.first)), c.second);
    }
}

TEST(ArrayToJson, RefusesNonFiniteNumbers) {
    const double inf = std::numeric_limits<double>::infinity();
    // The bad element stands last in one case and second in another, so checking only the first
    // element would not do.
    const std::pair<boost::shared_ptr<dzArray>, const char*> cases[] = {
        {dzArray::makeScalar(std::nan("")), "(NaN)"},
        {dzArray::makeDouble({1, 3}, {1, 2, inf}), "(+Inf)"},
        {dzArray::makeDouble({2, 2}, {1, -inf, 3, 4}), "(-Inf)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        try {
            array_to_json(*c.first);
            ADD_FAILURE() << "written";
        } catch (const std::invalid_argument& e) {
            // The whole message is compared here, so it must name the kind of number and nothing
            // more.
            EXPECT_EQ(std::string(e.what()), std::string("not a finite number ") + c.second);
        }
    }
}

TEST(ArrayJson, ReadingWhatWasWrittenGivesTheSameArray) {
    // Each text is already in the form the writer produces, because the first check compares with
    // it directly. [[1,2,3]] could not stand here: it reads as 1x3 and comes back as [1,2,3].
    const char* texts[] = {"7",       "[1.5,2,3]",   "[[1,2],[3,4],[5,6]]", "[[[1],[2]],[[3],[4]]]", "[]",
                           "[[],[]]", "[true,false]", "\"text\"",            "[[1],[2]]",             "false"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto once = array_from_json(json::parse(text));
        EXPECT_EQ(json_text::write(array_to_json(*once)), text);
        auto twice = array_from_json(array_to_json(*once));
        EXPECT_EQ(twice->classId(), once->classId());
        EXPECT_EQ(twice->dims(), once->dims());
        EXPECT_EQ(std::vector<std::uint8_t>(twice->data(), twice->data() + twice->numberOfBytes()),
                  std::vector<std::uint8_t>(once->data(), once->data() + once->numberOfBytes()));
    }
}

TEST(ErrorJson, WritesAndReadsAllFields) {
    ErrorInfo e;
    e.identifier = "pkg:thing:failed";
    e.message = "it failed";
    e.stack.push_back({"a.m", "outer", 12});
    e.stack.push_back({"b.m", "inner", 3});
    json::value v = error_to_json(e);
    // Compared as JSON values, so neither spacing nor the order of keys matters.
    EXPECT_EQ(v, json::parse(R"({"identifier":"pkg:thing:failed","message":"it failed",
        "stack":[{"file":"a.m","name":"outer","line":12},{"file":"b.m","name":"inner","line":3}]})"));
    ErrorInfo back = error_from_json(v);
    EXPECT_EQ(back.identifier, e.identifier);
    EXPECT_EQ(back.message, e.message);
    ASSERT_EQ(back.stack.size(), 2u);
    EXPECT_EQ(back.stack[1].file, "b.m");
    EXPECT_EQ(back.stack[1].name, "inner");
    EXPECT_EQ(back.stack[1].line, 3);
}

TEST(ErrorJson, ReadsLeniently) {
    ErrorInfo a = error_from_json(json::parse(R"({"message":"only a message"})"));
    EXPECT_EQ(a.identifier, "");
    EXPECT_EQ(a.message, "only a message");
    EXPECT_TRUE(a.stack.empty());

    // A numeric identifier becomes its text, "7". Of the three stack entries the 5 is dropped for
    // not being an object, which leaves two frames. A line that is no number reads as 0, and 4.0
    // reads as 4.
    ErrorInfo b = error_from_json(json::parse(R"({"identifier":7,"stack":[{"line":"x"},5,{"file":"f","line":4.0}]})"));
    EXPECT_EQ(b.identifier, "7");
    ASSERT_EQ(b.stack.size(), 2u);
    EXPECT_EQ(b.stack[0].line, 0);
    EXPECT_EQ(b.stack[1].file, "f");
    EXPECT_EQ(b.stack[1].line, 4);

    // A bare string serves as the message; a list yields an error with empty texts instead of an
    // exception.
    EXPECT_EQ(error_from_json(json::parse("\"plain text\"")).message, "plain text");
    EXPECT_EQ(error_from_json(json::parse("[1]")).message, "");
}

// The arrays a list of values reads as, the way the full reading reads them.
std::vector<boost::shared_ptr<dzArray>> read_list(boost::string_view text) {
    std::vector<boost::shared_ptr<dzArray>> out;
    // The view is rebuilt from pointer and length because Boost.JSON may use another string_view
    // type than the parameter's.
    const json::value list = json_text::parse(json::string_view(text.data(), text.size()));
    for (const json::value& v : list.as_array()) out.push_back(array_from_json(v));
    return out;
}

void expect_same_arrays(const std::vector<boost::shared_ptr<dzArray>>& a,
                        const std::vector<boost::shared_ptr<dzArray>>& b) {
    // A fatal failure leaves only this helper, and the caller goes on. It is needed here because
    // the loop indexes both lists by the size of the first.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE("array " + std::to_string(i));
        EXPECT_EQ(a[i]->classId(), b[i]->classId());
        EXPECT_EQ(a[i]->dims(), b[i]->dims());
        // Bytes are compared rather than doubles, because -0 and 0 are equal as doubles but differ
        // in their sign bit.
        EXPECT_EQ(std::vector<std::uint8_t>(a[i]->data(), a[i]->data() + a[i]->numberOfBytes()),
                  std::vector<std::uint8_t>(b[i]->data(), b[i]->data() + b[i]->numberOfBytes()));
    }
}

// One request body and what the scan must make of it. The element count runs over all arguments,
// with a string counting its UTF-16 units: the first case has 4 lone numbers, 2 and 4 in lists, 1
// logical and 3 chars, so 14. Where args is null the remaining fields are not looked at.
struct PassCase {
    const char* body;
    const char* args;  // what goes on; null: left to the full reading
    int result_count;
    std::size_t elements;
    bool same_bytes;  // as the full reading writes them (no 16- or 17-digit number kept as written)
};

TEST(ArrayText, RequestBodiesPassInTheServersFormOrGoToTheFullReading) {
    const PassCase cases[] = {
        // Already in the server's form: a part of the body, untouched.
        {R"({"args":[1,2.5,-0,0.1,[1,2],[[1,2],[3,4]],true,"abc"],"resultCount":2})",
         R"([1,2.5,-0,0.1,[1,2],[[1,2],[3,4]],true,"abc"])", 2, 14, true},
        {R"({"resultCount":0,"args":[[[[7]]],[[],[]],[],""]})", R"([[[[7]]],[[],[]],[],""])", 0, 1, true},
        {"{}", "[]", 1, 0, true},
        {R"({"resultCount":2147483647})", "[]", 2147483647, 0, true},
        // Blanks go; JSON allows them between any two tokens.
        {" {\r\n \"args\" : [ [ 1 , 2 ] ,\t[ [ 3 ] , [ 4 ] ] ] ,\n \"resultCount\" : 3 } \n", "[[1,2],[[3],[4]]]", 3, 4,
         true},
        // Numbers not in the server's form are written in it.
        {R"({"args":[1E+2,1.0,-0.0,1e21,1e+021,0.0000001,1.5e-7,2.50,100e-2]})",
         "[100,1,-0,1e+21,1e+21,1e-7,1.5e-7,2.5,1]", 1, 9, true},
        // Trailing zeros cut where that leaves the shortest text, else written anew.
        {R"({"args":[12.000,0.000001000,-0.000,7.250,0.10000000000000001000,0.00000010]})",
         "[12,0.000001,-0,7.25,0.1,1e-7]", 1, 6, true},
        {R"({"args":[123456789012345678901234567890,18446744073709551616,9007199254740993000]})",
         "[1.2345678901234568e+29,18446744073709552000,9007199254740993000]", 1, 3, true},
        {R"({"args":[2.4703282292062328e-324,1e-400,-1e-400,2.2250738585072014e-308,1.7976931348623158e308]})",
         "[5e-324,0,-0,2.2250738585072014e-308,1.7976931348623157e+308]", 1, 5, true},
        {R"({"args":[1e-7,1e+21,1.7976931348623157e+308,5e-324,0.000001,123456789012345680000]})",
         "[1e-7,1e+21,1.7976931348623157e+308,5e-324,0.000001,123456789012345680000]", 1, 6, true},
        // 16 or 17 significant digits in the server's layout keep them: the same double.
        {R"({"args":[0.10000000000000001,9007199254740993,0.21768600094448443]})",
         "[0.10000000000000001,9007199254740993,0.21768600094448443]", 1, 3, false},
        // Shapes as the server writes them: 1 x n flat, 1 x 1 lone, null the empty array.
        {R"({"args":[[5],[[1,2,3]],[[7]],null,[[]],[[true]],[[true],[false]]]})",
         "[5,[1,2,3],7,[],[],true,[[true],[false]]]", 1, 8, true},
        // Strings escaped as the server escapes them, any well-formed UTF-8; a
        // character beyond the BMP is two elements.
        {"{\"args\":[\"q\\\"\\\\\\b\\f\\n\\r\\t\\u001f\\u0000\x7f\xc3\xa9\xf0\x9f\x98\x80\"]}",
         "[\"q\\\"\\\\\\b\\f\\n\\r\\t\\u001f\\u0000\x7f\xc3\xa9\xf0\x9f\x98\x80\"]", 1, 14, true},
        // Left to the full reading, which answers or refuses them as it did.
        {R"({"args":[1e400]})", nullptr, 1, 0, false},
        {R"({"args":[-1.8e308]})", nullptr, 1, 0, false},
        {R"({"args":[[[1,2],[3]]]})", nullptr, 1, 0, false},
        {R"({"args":[[[1],2]]})", nullptr, 1, 0, false},
        {R"({"args":[[1,[2]]]})", nullptr, 1, 0, false},
        {R"({"args":[[[],[1]]]})", nullptr, 1, 0, false},
        {R"({"args":[[1,true]]})", nullptr, 1, 0, false},
        {R"({"args":[[1,null]]})", nullptr, 1, 0, false},
        {R"({"args":[["a","b"]]})", nullptr, 1, 0, false},
        {R"({"args":[{"a":1}]})", nullptr, 1, 0, false},
        {R"({"args":["\u00e9"]})", nullptr, 1, 0, false},
        {R"({"args":["\/"]})", nullptr, 1, 0, false},
        {R"({"args":["\u001F"]})", nullptr, 1, 0, false},
        {R"({"args":["\u000a"]})", nullptr, 1, 0, false},
        {"{\"args\":[\"\xff\"]}", nullptr, 1, 0, false},
        {"{\"args\":[\"\xed\xa0\x80\"]}", nullptr, 1, 0, false},
        {"{\"args\":[\"a\tb\"]}", nullptr, 1, 0, false},
        {R"({"args":[1],"args":[2]})", nullptr, 1, 0, false},
        {R"({"args":[1],"other":2})", nullptr, 1, 0, false},
        {R"({"args":1})", nullptr, 1, 0, false},
        {R"({"resultCount":1.5})", nullptr, 1, 0, false},
        {R"({"resultCount":-1})", nullptr, 1, 0, false},
        {R"({"resultCount":2147483648})", nullptr, 1, 0, false},
        {R"({"resultCount":01})", nullptr, 1, 0, false},
        {R"({"args":[1,]})", nullptr, 1, 0, false},
        {R"({"args":[01]})", nullptr, 1, 0, false},
        {R"({"args":[1.]})", nullptr, 1, 0, false},
        {R"({"args":[-]})", nullptr, 1, 0, false},
        {R"({"args":[1e]})", nullptr, 1, 0, false},
        {R"({"args":[tru]})", nullptr, 1, 0, false},
        {R"({"args":[1]} x)", nullptr, 1, 0, false},
        {R"({"args":[1])", nullptr, 1, 0, false},
        {R"({"args":[1)", nullptr, 1, 0, false},
        {"[1]", nullptr, 1, 0, false},
        {"", nullptr, 1, 0, false},
    };
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.body);
        ListText list;
        // No accepted body yields -1, so a scan that forgot to set the default of 1 would show.
        int count = -1;
        const bool taken = scan_request_body(c.body, list, count);
        // Fatal on a mismatch, because the checks below only make sense for a body that was
        // accepted.
        ASSERT_EQ(taken, c.args != nullptr);
        if (!taken) continue;
        // The result may be just a stretch of the body, so it is read against the same body that
        // was scanned.
        EXPECT_EQ(list.in(c.body), c.args);
        EXPECT_EQ(count, c.result_count);
        EXPECT_EQ(list.elements, c.elements);
        // What the full reading would have sent: the same doubles, shapes
        // and classes, and byte for byte unless digits were kept.
        const json::value body = json_text::parse(c.body);
        std::vector<boost::shared_ptr<dzArray>> full;
        // A body without args leaves the list empty, which matches the [] expected of the scan.
        if (const json::value* args = body.as_object().if_contains("args"))
            for (const json::value& v : args->as_array()) full.push_back(array_from_json(v));
        const std::string written = arrays_json(full);
        // Where digits were kept the texts differ though the doubles do not: 0.10000000000000001
        // goes on as it is, while the full reading writes 0.1.
        if (c.same_bytes) {
            EXPECT_EQ(list.in(c.body), written);
        }
        // Both texts are read back, so this holds for the kept digits too.
        expect_same_arrays(read_list(list.in(c.body)), read_list(written));
        std::size_t elements = 0;
        for (const auto& a : full) elements += a->numberOfElements();
        // Counted here from the arrays themselves, which checks the scan's figure independently of
        // the one in the table.
        EXPECT_EQ(list.elements, elements);
    }
}

TEST(ArrayText, TooDeepANestingGoesToTheFullReading) {
    // The depths lie on both sides of the limit: 28 is the last one accepted and 29 the first
    // declined.
    for (int depth : {27, 28, 29, 40}) {
        SCOPED_TRACE(depth);
        // The brackets come on top of the args list, so depth 2 gives {"args":[[[1]]]}. At depth
        // 28 the body is nested 30 levels deep, with the object and the args list counted.
        const std::string body = "{\"args\":[" + std::string(static_cast<std::size_t>(depth), '[') + "1" +
                                 std::string(static_cast<std::size_t>(depth), ']') + "]}";
        ListText list;
        int count = 0;
        EXPECT_EQ(scan_request_body(body, list, count), depth <= 28);
        if (depth <= 28) {
            // Which the full reading takes too.
            boost::system::error_code ec;
            // The overload with an error code reports a failure instead of throwing, so it can be
            // checked as a value.
            json_text::parse(body, ec);
            EXPECT_FALSE(ec);
        }
    }
}

TEST(ArrayText, AnswerLinesPassAndTheRestIsReadInFull) {
    struct Case {
        const char* line;
        const char* results;  // null: read in full
    };
    // The outer list separates the results and is no array itself. [[1,2],[3]] is therefore two
    // results, 1x2 and 1x1, written as [[1,2],3]; one level deeper the same text is a single
    // ragged array and is declined. A trailing carriage return counts as a blank, but a second
    // object after a newline is declined, and so is an error key beside the results, even a null
    // one.
    const Case cases[] = {
        {R"({"results":[[11,22,33]]})", "[[11,22,33]]"},
        {"{ \"results\" : [ 1.0 , [[1, 2]], null ] }\r", "[1,[1,2],[]]"},
        {R"({"results":[]})", "[]"},
        {R"({"results":[1e400]})", nullptr},
        {R"({"results":[[1,2],[3]]})", "[[1,2],3]"},
        {R"({"results":[[[1,2],[3]]]})", nullptr},
        {R"({"results":[["ab","cd"]]})", nullptr},
        {R"({"results":[1],"error":null})", nullptr},
        {R"({"error":{"identifier":"x:y","message":"m"}})", nullptr},
        {R"({"results":1})", nullptr},
        {R"({"results":[NaN]})", nullptr},
        {"{\"results\":[1]}\n{\"results\":[2]}", nullptr},
        {"not json", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ListText list;
        ASSERT_EQ(scan_answer_line(c.line, list), c.results != nullptr);
        const Answer answer = parse_answer(c.line);
        // parse_answer must carry text exactly when the scan accepts the line, so both are held to
        // the same column.
        EXPECT_EQ(answer.result.text.has_value(), c.results != nullptr);
        if (!c.results) continue;
        EXPECT_EQ(list.in(c.line), c.results);
        // Fatal on a mismatch, since the next checks dereference the optional.
        ASSERT_TRUE(answer.result.text);
        EXPECT_EQ(answer.result.text->results(), c.results);
        // A listener's arrays are the full reading's of the line.
        expect_same_arrays(result_arrays(*answer.result.text), read_list(json_text::write(
                                                                     json_text::parse(c.line).at("results"))));
    }
    // What the full reading makes of the rest, as before.
    EXPECT_NE(parse_answer(R"({"results":[1e400]})").problem.find("result 0: not a finite number (+Inf)"),
              std::string::npos);
    // A line the scan declines may still be a proper answer: the full reading finds the error in
    // it.
    EXPECT_EQ(parse_answer(R"({"error":{"identifier":"x:y","message":"m"}})").result.error->identifier, "x:y");
    // A line kept by take_answer is the one the results are read from.
    std::string line = R"({"results":[0.10000000000000001]})";
    const Answer taken = take_answer(line);
    // The text has moved into the answer, so the caller's string is left empty and the results no
    // longer depend on it.
    EXPECT_TRUE(line.empty());
    ASSERT_TRUE(taken.result.text);
    // The 17 digits come out as they were received; a pass through a double would have written
    // 0.1.
    EXPECT_EQ(taken.result.text->results(), "[0.10000000000000001]");
    std::string bad = "{\"results\":";
    EXPECT_FALSE(take_answer(bad).problem.empty());
    // A line that cannot be read stays with the caller unchanged, so its text is still at hand
    // beside the reported problem.
    EXPECT_EQ(bad, "{\"results\":");
}

}  // namespace
