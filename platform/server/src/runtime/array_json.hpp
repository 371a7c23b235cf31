// Arrays' JSON passed through as text: a request body's arguments and an
// answer line's results are checked in one pass and go on as they were
// written, without becoming host arrays and JSON values on the way.
//
// What passes is what the full conversion (array_from_json, then
// array_to_json) would take, and the text that goes on is what it would
// write, but for two things. Whitespace is dropped. And a number that is
// already laid out as the server lays numbers out, with at most 17
// significant digits, keeps its digits even when a shorter text reads back
// to the same double (a shortest writer never writes such a text); any
// other number, "1E+2", "1.0", a long integer, a subnormal, is written in
// its shortest form. The values are the same double either way. Structure
// is written as the server writes it: [5] goes on as 5, [[1,2]] as [1,2],
// null as [].
//
// Anything else is left to the full parse, whose errors and messages stand:
// a non-finite number, a ragged list, an object, a null inside a list, a
// string escape the server would write otherwise, another key, a
// duplicate key, too deep a nesting, a syntax error. The scan then says no,
// and the caller reads the text the old way.
#pragma once

#include <boost/utility/string_view.hpp>

#include <cstddef>
#include <string>

namespace navo {
namespace in_vornak {
namespace runtime {

// A list of array values as it goes on: a part of the text read, or the
// list rewritten.
struct ListText {
    std::size_t begin = 0, size = 0;  // within the text read, when `rewritten` is empty
    std::string rewritten;
    // The arrays' elements, all together (a char array's are UTF-16 units).
    std::size_t elements = 0;

    boost::string_view in(boost::string_view read) const {
        return rewritten.empty() ? read.substr(begin, size) : boost::string_view(rewritten);
    }
};

// A request body {"args": [...], "resultCount": n}, keys in any order,
// either one left out (then no arguments, or 1 result). True when the
// pass-through takes it: `args` is the list of arguments and
// `result_count` is set.
bool scan_request_body(boost::string_view body, ListText& args, int& result_count);

// An answer line {"results": [...]}: true when the pass-through takes it,
// with the list of results.
bool scan_answer_line(boost::string_view line, ListText& results);

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
