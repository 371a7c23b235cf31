// A component function for the server and runtime tests: reads one JSON
// request per line on stdin and answers one JSON line on stdout. Which
// function it is is chosen at build time; the runtime tests' kind, byname,
// answers by the function it is called as.
#include "navo/in_vornak/json_text.hpp"

#include <boost/json.hpp>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace json = boost::json;

namespace {

double sum(const json::value& v) {
    if (v.is_array()) {
        double total = 0;
        for (const auto& item : v.get_array()) total += sum(item);
        return total;
    }
    if (v.is_number()) return v.to_number<double>();
    return 0;
}

#if defined(WORKER_KIND_byname)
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
#endif

json::value answer(const json::object& request) {
    const json::array& args = request.at("args").get_array();
    const std::int64_t count = request.at("resultCount").to_number<std::int64_t>();
#if defined(WORKER_KIND_add)
    double total = 0;
    for (const auto& a : args) total += sum(a);
    json::array results;
    for (std::int64_t i = 0; i < count; ++i) results.emplace_back(total);
    return json::object{{"results", std::move(results)}};
#elif defined(WORKER_KIND_echo)
    (void)count;
    return json::object{{"results", args}};
#elif defined(WORKER_KIND_fail)
    (void)count;
    // A string argument names the identifier to fail with.
    json::value identifier = "demo:failed";
    if (!args.empty() && args[0].is_string()) identifier = args[0];
    return json::object{
        {"error", json::object{{"identifier", identifier},
                               {"message", "it failed on purpose"},
                               {"stack", json::array{json::object{{"file", "fail.m"}, {"name", "fail"}, {"line", 3}},
                                                     json::object{{"file", "main.m"}, {"name", "main"}, {"line", 9}}}}}}};
#elif defined(WORKER_KIND_wait)
    (void)args;
    (void)count;
    // Holds the call until the test creates "release" in the working
    // directory, bounded so that a failing test cannot leave it hanging.
    for (int i = 0; i < 2000; ++i) {
        if (std::ifstream("release")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return json::object{{"results", json::array{"released"}}};
#elif defined(WORKER_KIND_record)
    (void)args;
    (void)count;
    // Appends a line to "calls" in the working directory for each call it gets.
    std::ofstream("calls", std::ios::app) << "call" << std::endl;
    return json::object{{"results", json::array{"recorded"}}};
#elif defined(WORKER_KIND_byname)
    (void)count;
    //   pid    -> [its process id]
    //   probe  -> [working directory, PATH, HOME, open descriptors, own group?,
    //              RUNTIME_TEST_MARK, PWD]
    //   other  -> its arguments, unchanged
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
        results = args;
    }
    return json::object{{"results", std::move(results)}};
#elif defined(WORKER_KIND_crash)
    // Dies in the middle of the call, without an answer.
    (void)args;
    (void)count;
    std::exit(3);
#else
#error "WORKER_KIND_<name> must be defined"
#endif
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        json::value reply;
        try {
            reply = answer(navo::in_vornak::json_text::parse(line).as_object());
        } catch (const std::exception& e) {
            reply = json::object{{"error", json::object{{"identifier", "worker:badRequest"}, {"message", e.what()}}}};
        }
        std::cout << navo::in_vornak::json_text::write(reply) << std::endl;
    }
    return 0;
}
