// A host process for the runtime tests: deploys the directory argv[1] as a
// component, calls its function argv[2] once, prints the process id it
// answers, and then waits to be killed.
#include "runtime/component_runtime.hpp"

#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>

using namespace navo::in_vornak;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ComponentDefinition definition;
    definition.public_functions = {argv[2]};
    definition.working_directory = std::string(argv[1]);
    runtime::ComponentRuntime rt("host", definition);
    std::promise<runtime::CallResult> answered;
    rt.call(argv[2], {}, 1, [&answered](runtime::CallResult r) { answered.set_value(std::move(r)); });
    runtime::CallResult r = answered.get_future().get();
    if (r.http_status != 200 || r.results.size() != 1) return 1;
    std::printf("%.0f\n", r.results[0]->doubleAt(0));
    std::fflush(stdout);
    for (;;) ::pause();
}
