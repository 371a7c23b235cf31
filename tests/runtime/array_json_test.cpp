#include "runtime/component_runtime.hpp"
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

struct FromCase {
    const char* json;
    dzClass cls;
    Dims dims;
    std::vector<double> values;  // doubles, or 0/1 for logicals
    const char* text;            // char arrays
};

TEST(ArrayFromJson, MapsValuesToClassDimensionsAndElements) {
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
        if (c.cls == dzClass::Char) {
            EXPECT_EQ(a->charsUtf8(), c.text);
            continue;
        }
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
            array_from_json(json::parse(c.first));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.second), std::string::npos) << e.what();
        }
    }
}

boost::shared_ptr<dzArray> chars(Dims dims, const std::u16string& units) {
    std::vector<std::uint8_t> bytes(units.size() * 2);
    if (!bytes.empty()) std::memcpy(bytes.data(), units.data(), bytes.size());
    return boost::make_shared<dzArray>(dzClass::Char, std::move(dims), std::move(bytes));
}

TEST(ArrayToJson, WritesScalarsRowsAndNestedLists) {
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
            EXPECT_EQ(std::string(e.what()), std::string("not a finite number ") + c.second);
        }
    }
}

TEST(ArrayJson, ReadingWhatWasWrittenGivesTheSameArray) {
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

    ErrorInfo b = error_from_json(json::parse(R"({"identifier":7,"stack":[{"line":"x"},5,{"file":"f","line":4.0}]})"));
    EXPECT_EQ(b.identifier, "7");
    ASSERT_EQ(b.stack.size(), 2u);
    EXPECT_EQ(b.stack[0].line, 0);
    EXPECT_EQ(b.stack[1].file, "f");
    EXPECT_EQ(b.stack[1].line, 4);

    EXPECT_EQ(error_from_json(json::parse("\"plain text\"")).message, "plain text");
    EXPECT_EQ(error_from_json(json::parse("[1]")).message, "");
}

}  // namespace
