/*
 * Turns a component's settings file into a ComponentSettings, or throws std::invalid_argument with
 * a message that names the file and the problem. read_component_settings finds and loads the file,
 * then hands its text to parse_component_settings, which parses the JSON and passes each settings
 * object to a Reader. The Reader checks one member at a time and stops at the first bad one, so a
 * caller gets either fully checked settings or an exception. A missing file is no error and gives
 * default settings.
 */
#include "runtime/component_settings.hpp"
#include "navo/in_vornak/json_text.hpp"

#include <boost/json/value.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace navo {
namespace in_vornak {
namespace runtime {

namespace {

namespace json = boost::json;
using namespace setting_range;

// Quoted in the unknown key message. Keep it in step with the names that Reader::entry compares
// against, since nothing else ties the two together.
const char* const kKeys = "callTimeoutSeconds, maxProcesses, queueLength, maxRequestBytes, mode, environment, "
                          "idleTimeoutSeconds";

// As it would be written: a number in its shortest form (0.01, not 1E-2).
std::string shown(const json::value& value) {
    std::string text = json_text::write(value);
    // 77 bytes plus the three dots make 80, so a large object or a long string cannot swamp the
    // error message.
    if (text.size() > 80) text = text.substr(0, 77) + "...";
    return text;
}

// Divides by 1000.0 so that fractions survive: 1500 ms reads "1.5", and 2000 ms reads "2".
std::string seconds_text(std::chrono::milliseconds ms) {
    std::ostringstream out;
    out << ms.count() / 1000.0;
    return out.str();
}

// Accepts "_A1" and refuses "1A", "A-B" and the empty string. The ranges are spelt out, so the
// process locale has no say in what counts as a letter.
bool is_name(const std::string& s) {
    if (s.empty()) return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!alpha(s[0])) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// Checks settings values against their types and ranges. It holds just the file name, for
// messages, so one Reader serves the component's object and then each function's.
class Reader {
public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    // `key` is the full dotted path, such as functions.f.mode, so the message points at one place
    // in the file. Being [[noreturn]], it ends the branch that calls it: callers go on to use the
    // value without an else.
    [[noreturn]] void refuse(const std::string& key, const json::value& value, const std::string& why) const {
        throw std::invalid_argument(file_ + ": \"" + key + "\" is " + shown(value) + ": " + why +
                                    "; correct the file and deploy again");
    }

    // Whole numbers only: 3 and 3.0 are alike, 3.5 is not.
    std::size_t whole(const std::string& key, const json::value& v, std::size_t lo, std::size_t hi) const {
        const std::string range = "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
        // All three number kinds meet in one double, so a single range check below serves them
        // all.
        double d = 0;
        if (v.is_int64()) {
            if (v.as_int64() < 0) refuse(key, v, range);
            d = static_cast<double>(v.as_int64());
        } else if (v.is_uint64()) {
            d = static_cast<double>(v.as_uint64());
        } else if (v.is_double()) {
            d = v.as_double();
            if (d != std::floor(d)) refuse(key, v, range);
        } else {
            refuse(key, v, "a number is expected: it " + range);
        }
        // Has to come before the cast: converting a double that size_t cannot hold is undefined
        // behaviour. An infinity passes the floor test above and is stopped here.
        if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) refuse(key, v, range);
        return static_cast<std::size_t>(d);
    }

    std::chrono::milliseconds seconds(const std::string& key, const json::value& v) const {
        const std::string range =
            "must be a number of seconds from " + seconds_text(kMinTimeout) + " to " + seconds_text(kMaxTimeout);
        if (!v.is_number()) refuse(key, v, "a number is expected: it " + range);
        const double s = v.to_number<double>();
        // Written as a negated "inside the range" so that a NaN, for which both comparisons are
        // false, is refused too. The limits apply to the unrounded value, before llround, which
        // keeps llround's argument within what it can represent.
        if (!(s * 1000 >= static_cast<double>(kMinTimeout.count()) && s * 1000 <= static_cast<double>(kMaxTimeout.count())))
            refuse(key, v, range);
        // Rounds to the nearest millisecond: 1.2346 s is about 1234.6 ms and becomes 1235.
        return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(s * 1000)));
    }

    // Reads one settings object, either the whole file (`top`, empty prefix) or one function's
    // entry (prefix such as "functions.f."). Settings absent from the object are left as
    // FunctionSettings makes them. A new setting needs a branch here.
    FunctionSettings entry(const std::string& prefix, const json::object& object, bool top) const {
        FunctionSettings out;
        for (const auto& member : object) {
            const std::string name(member.key());
            const std::string key = prefix + name;
            const json::value& v = member.value();
            if (name == "callTimeoutSeconds") {
                out.call_timeout = seconds(key, v);
            } else if (name == "idleTimeoutSeconds") {
                out.idle_timeout = seconds(key, v);
            } else if (name == "maxProcesses") {
                out.max_processes = whole(key, v, 1, kMaxProcesses);
            } else if (name == "queueLength") {
                // Zero is allowed here, unlike for maxProcesses, which starts at 1.
                out.queue_length = whole(key, v, 0, kMaxQueueLength);
            } else if (name == "maxRequestBytes") {
                out.max_request_bytes = whole(key, v, kMinRequestBytes, kMaxRequestBytes);
            } else if (name == "mode") {
                const char* modes = "must be \"learned\", \"warm\" or \"one-shot\"";
                if (!v.is_string()) refuse(key, v, std::string("a string is expected: it ") + modes);
                const json::string& s = v.as_string();
                if (s == "learned") out.mode = FunctionMode::learned;
                else if (s == "warm") out.mode = FunctionMode::warm;
                else if (s == "one-shot") out.mode = FunctionMode::one_shot;
                else refuse(key, v, modes);
            } else if (name == "environment") {
                if (!v.is_object()) refuse(key, v, "an object of variable names and string values is expected");
                for (const auto& var : v.as_object()) {
                    const std::string var_name(var.key());
                    const std::string var_key = key + "." + var_name;
                    if (!is_name(var_name))
                        refuse(var_key, var.value(), "a variable name is letters, digits and '_', not starting with a digit");
                    if (var_name == "PWD")
                        refuse(var_key, var.value(), "PWD is set by the server to the working directory; remove it");
                    if (!var.value().is_string()) refuse(var_key, var.value(), "a string is expected");
                    const json::string& text = var.value().as_string();
                    if (std::memchr(text.data(), '\0', text.size()))
                        refuse(var_key, var.value(), "an environment variable cannot hold a NUL character");
                    out.environment[var_name] = std::string(text);
                }
            } else if (name == "functions" && top) {
                // Read by the caller.
            } else {
                // Also reached by "functions" inside a function's own entry, since that key is
                // accepted at the top level alone; entries therefore cannot nest.
                refuse(key, v,
                       std::string("unknown key; the keys are ") + kKeys + (top ? " and functions" : "") +
                           " (a misspelt key would otherwise be silently ignored)");
            }
        }
        return out;
    }

    const std::string& file() const { return file_; }

private:
    std::string file_;
};

// Line and column, from 1, of a byte offset into the text.
std::string where(const std::string& text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

// `file` is used in messages only; nothing is opened here. `functions` lists the names that may
// have an entry under "functions".
ComponentSettings parse_component_settings(const std::string& text, const std::string& file,
                                           const std::vector<std::string>& functions) {
    boost::system::error_code ec;
    std::size_t used = 0;
    const json::value root = json_text::parse(text, ec, used);
    if (ec)
        throw std::invalid_argument(file + " is not valid JSON (" + ec.message() + " at " + where(text, used) +
                                    "); correct the file and deploy again");
    Reader reader(file);
    // The root has no key of its own, so a description stands in for it in the message.
    if (!root.is_object()) reader.refuse("(the whole file)", root, "a JSON object of settings is expected");
    ComponentSettings out;
    // This pass skips over "functions" but checks every other top-level key, so a mistake there is
    // reported before one in a function's entry.
    out.component = reader.entry("", root.as_object(), true);
    if (const json::value* per = root.as_object().if_contains("functions")) {
        if (!per->is_object()) reader.refuse("functions", *per, "an object of function names and their settings is expected");
        for (const auto& member : per->as_object()) {
            const std::string name(member.key());
            const std::string key = "functions." + name;
            if (std::find(functions.begin(), functions.end(), name) == functions.end())
                reader.refuse(key, member.value(),
                              "the component lists no function '" + name +
                                  "'; add it to the definition's public functions, or remove the entry");
            if (!member.value().is_object()) reader.refuse(key, member.value(), "an object of settings is expected");
            // Kept apart from the component's settings, not merged with them: the entry holds just
            // what the file says for this function.
            out.functions[name] = reader.entry(key + ".", member.value().as_object(), false);
        }
    }
    return out;
}

ComponentSettings read_component_settings(const std::string& working_directory,
                                          const std::vector<std::string>& functions) {
    // "/srv/a" and "/srv/a/" both give a path with a single slash before the file name.
    const std::string file =
        (!working_directory.empty() && working_directory.back() == '/' ? working_directory : working_directory + "/") +
        kSettingsFileName;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is accepted, and a dangling one
    // counts as no file (ENOENT).
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};  // no file; a missing directory is told elsewhere
        throw std::invalid_argument("cannot read " + file + ": " + std::strerror(errno) +
                                    "; make it readable, or remove it");
    }
    // Checked before opening, because opening a FIFO for reading would block until a writer
    // appears.
    if (!S_ISREG(st.st_mode))
        throw std::invalid_argument(file + " is not a regular file; replace it with a JSON file of settings, or remove it");
    // Uses the size from stat, so an oversized file is refused before any of it is loaded into
    // memory.
    if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes)
        throw std::invalid_argument(file + " has " + std::to_string(st.st_size) + " bytes, more than the " +
                                    std::to_string(kMaxFileBytes) + " a settings file may have");
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // Saved first, as building the message allocates and may change errno.
        const int error = errno;
        throw std::invalid_argument("cannot read " + file + ": " + std::strerror(error) +
                                    "; make it readable, or remove it");
    }
    std::ostringstream text;
    // With an empty file this sets failbit on `text`, not badbit on `in`, so the check below
    // passes and the parser is given an empty string.
    text << in.rdbuf();
    if (in.bad()) throw std::invalid_argument("cannot read " + file + "; make it readable, or remove it");
    return parse_component_settings(text.str(), file, functions);
}

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
