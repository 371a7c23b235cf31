// A warm function process for the runtime tests. What it answers depends on
// the function name in the request:
//   pid    -> [its process id]
//   probe  -> [working directory, PATH, HOME, open descriptors, own group?,
//              RUNTIME_TEST_MARK, PWD]
//   other  -> its arguments, unchanged
#include "navo/in_vornak/json_text.hpp"

#include <boost/json.hpp>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace json = boost::json;

namespace {

int open_descriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int n = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(dir)) ++n;
    closedir(dir);
    return n;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        json::value request = navo::in_vornak::json_text::parse(line);
        const json::string& function = request.at("function").as_string();
        json::array results;
        if (function == "pid") {
            results.push_back(static_cast<std::int64_t>(getpid()));
        } else if (function == "probe") {
            char cwd[4096];
            results.push_back(json::string(getcwd(cwd, sizeof cwd) ? cwd : "?"));
            results.push_back(json::string(env("PATH")));
            results.push_back(json::string(env("HOME")));
            results.push_back(open_descriptors());
            results.push_back(getpgrp() == getpid());
            results.push_back(json::string(env("RUNTIME_TEST_MARK")));
            results.push_back(json::string(env("PWD")));
        } else {
            results = request.at("args").as_array();
        }
        std::cout << navo::in_vornak::json_text::write(json::object{{"results", results}}) << '\n' << std::flush;
    }
    return 0;
}
