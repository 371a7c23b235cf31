// JSON text in and out, with numbers that survive the trip.
//
// Reading: every number is the correctly rounded double of its text, as
// std::from_chars reads it: "-0" is -0, 2.4703282292062328e-324 is 5e-324,
// 1.7976931348623158e308 is the largest finite double. An integer literal
// that fits std::int64_t or std::uint64_t stays an integer (exact, and its
// conversion to double rounds correctly too). A literal too large for a
// double becomes +-Inf, which the array conversion refuses as not finite; one
// too small becomes +-0.
//
// Writing: a double is written in the shortest form that reads back to the
// same double, laid out as ECMAScript's Number.prototype.toString lays it out
// (2.5, 0.1, 1e+308, 5e-324, 1e-7, 123456789012345680000), except that -0 is
// written "-0" so that its sign survives. Strings are escaped as Boost.JSON
// escapes them.
#pragma once

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace navo {
namespace in_vornak {
namespace json_text {

// One JSON document, nothing but blanks after it. On failure `ec` is set and
// the result is null.
boost::json::value parse(boost::json::string_view text, boost::system::error_code& ec);
// The same, also saying how many bytes were read: where a failure lies.
boost::json::value parse(boost::json::string_view text, boost::system::error_code& ec, std::size_t& used);
// The same, throwing boost::system::system_error.
boost::json::value parse(boost::json::string_view text);

// The correctly rounded double of a JSON number's text, as parse() reads
// it: +-Inf when it is too large for a double, +-0 when too small.
double read_number(boost::json::string_view text);

// The shortest text of a finite double (see above). A non-finite double has
// no JSON form and is written "null".
void append_number(std::string& out, double d);
std::string number(double d);

// A JSON string, escaped as Boost.JSON escapes it.
void append_string(std::string& out, boost::json::string_view s);

void append(std::string& out, const boost::json::value& value);
std::string write(const boost::json::value& value);

}  // namespace json_text
}  // namespace in_vornak
}  // namespace navo
