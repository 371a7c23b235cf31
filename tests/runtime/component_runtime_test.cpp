/*
 * Drives ComponentRuntime end to end: the tests build a runtime from a definition and options,
 * call functions that are real child processes, mostly small shell scripts, and check the
 * CallResult that comes back. Such a script reads a JSON request as one line on standard input and
 * answers with one line on standard output. Many answer with their own process id, so a test can
 * tell whether a process was reused, replaced or ended. What the calls cannot show is read from
 * files the scripts leave in the directory and from collected log events. The fixture names are
 * aliases of one class and serve to group the tests.
 */
#include "runtime_test_support.hpp"

#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <mutex>
#include <limits>
#include <set>

namespace runtime_test {
namespace {

// An empty part is found in every text, so an empty expectation would check nothing. Messages are
// compared by such parts, which leaves the wording around them free to change.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Answers one request with the shell's own pid and exits, so the next call needs another process.
// C++ and then the shell each strip one level of the escapes, so a shell with pid 1234 sends
// {"results":[1234]}; the outer quotes must stay double for $$ to be expanded.
const char* const kPidOnce = "IFS= read -r request\necho \"{\\\"results\\\":[$$]}\"\n";
// Warm, and outlives the end of its input: only a signal ends it.
const char* const kPidStay =
    "while IFS= read -r request; do echo \"{\\\"results\\\":[$$]}\"; done\nexec sleep 30\n";
// Gives the same pid for each request and ends by itself when read fails at the end of its input,
// so closing that input is enough to stop it, unlike kPidStay.
const char* const kPidWarm = "while IFS= read -r request; do echo \"{\\\"results\\\":[$$]}\"; done\n";

using RuntimeValidation = ComponentDir;

// The constructor must throw std::invalid_argument, with both the bad name and the component in
// the message. A function's name is also the name of the file that is looked up, so slashes and
// dots could lead out of the directories searched. The last two names cover a trailing newline and
// a letter outside ASCII.
TEST_F(RuntimeValidation, RejectsNamesThatAreNoIdentifiers) {
    const char* names[] = {"", "1st", "a-b", "a b", "a/b", "../up", ".", "x.sh", "name\n", "f\xc3\xa9"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        try {
            // A good name stands before the bad one, so checking the first name alone would not be
            // enough to pass.
            ComponentRuntime rt("comp", definition({"ok", name}));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(contains(e.what(), "'" + std::string(name) + "'")) << e.what();
            EXPECT_TRUE(contains(e.what(), "comp")) << e.what();
        }
    }
    // An underscore may lead, capitals count as letters, and a digit is fine after the first
    // place. The test writes no program for these names: deploying does not need the file to be
    // there.
    EXPECT_NO_THROW(ComponentRuntime("comp", definition({"_a", "B9", "snake_case"})));
}

TEST_F(RuntimeValidation, RequiresAnExistingWorkingDirectory) {
    file("plain", "x");
    // A directory left out and an empty one are refused with the same word, while a path that is
    // missing and a path that is a plain file are told apart.
    const std::pair<boost::optional<std::string>, const char*> cases[] = {
        {boost::none, "required"},
        {std::string(), "required"},
        {path("missing"), "does not exist"},
        {path("plain"), "not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        ComponentDefinition d = definition({"f"});
        d.working_directory = c.first;
        try {
            ComponentRuntime rt("comp", d);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(contains(e.what(), c.second)) << e.what();
        }
    }
}

// Both sides of the limit are tried: 255 bytes pass, 256 do not. The expected message holds the
// two figures as text, so a change of kMaxComponentName needs a change here as well.
TEST_F(RuntimeValidation, BoundsTheNameLength) {
    EXPECT_NO_THROW(ComponentRuntime(std::string(kMaxComponentName, 'n'), definition({"f"})));
    try {
        ComponentRuntime rt(std::string(kMaxComponentName + 1, 'n'), definition({"f"}));
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_TRUE(contains(e.what(), "256 bytes is longer than 255 bytes")) << e.what();
    }
}

// The first place of a name decides the order: beta, alpha, beta, alpha, gamma becomes beta,
// alpha, gamma, neither sorted nor ordered by the last mention.
TEST_F(RuntimeValidation, DeploysAFunctionListedTwiceOnce) {
    ComponentRuntime rt("comp", definition({"beta", "alpha", "beta", "alpha", "gamma"}));
    EXPECT_EQ(rt.public_functions(), (std::vector<std::string>{"beta", "alpha", "gamma"}));
}

TEST_F(RuntimeValidation, KnowsOnlyItsPublicFunctions) {
    ComponentRuntime rt("comp", definition({"alpha", "beta"}));
    EXPECT_EQ(rt.name(), "comp");
    EXPECT_EQ(rt.public_functions(), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_TRUE(rt.has_function("alpha"));
    EXPECT_TRUE(rt.has_function("beta"));
    EXPECT_FALSE(rt.has_function("gamma"));
    // A path that ends in a public name is not that function.
    EXPECT_FALSE(rt.has_function("../alpha"));
}

using RuntimeCalls = ComponentDir;

TEST_F(RuntimeCalls, WarmFunctionKeepsOneProcess) {
    helper("pid");
    ComponentRuntime rt("comp", definition({"pid"}), quick());
    const pid_t first = static_cast<pid_t>(number(call(rt, "pid")));
    ASSERT_GT(first, 0);
    for (int i = 0; i < 5; ++i) {
        CallResult r = call(rt, "pid");
        ASSERT_EQ(r.http_status, 200) << describe(r);
        EXPECT_EQ(number(r), first);
    }
    // Signal 0 delivers nothing and just asks whether the pid exists, so this shows that the
    // worker stays after its last answer.
    EXPECT_EQ(::kill(first, 0), 0);
}

TEST_F(RuntimeCalls, WarmProcessThatDiedIsReplaced) {
    helper("pid");
    ComponentRuntime rt("comp", definition({"pid"}), quick());
    const pid_t first = static_cast<pid_t>(number(call(rt, "pid")));
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // Waiting here before the next call matters: the end must be noticed while no call is running,
    // and the call below then cannot be written into a process that is still dying.
    EXPECT_TRUE(eventually([&] { return reaped(first); })) << "an idle worker's end is noticed";
    CallResult r = call(rt, "pid");
    ASSERT_EQ(r.http_status, 200) << describe(r);
    EXPECT_NE(number(r), first);
}

TEST_F(RuntimeCalls, ArgumentsAndResultsCrossTheProcessIntact) {
    helper("echo");
    ComponentRuntime rt("comp", definition({"echo"}), quick());
    // The values are picked to break a careless encoding: a matrix whose shape must survive, a
    // fraction, a negative and a very small number, text with quotes, non-ASCII letters and a
    // newline that would split the request line if it were not escaped, and an array with no
    // elements.
    std::vector<boost::shared_ptr<dzArray>> args{
        dzArray::makeDouble({2, 3}, {1, 2.5, -3, 4e-9, 5, 6}), dzArray::makeLogical({1, 2}, {true, false}),
        dzArray::makeChar("gr\xc3\xbc\xc3\x9f \"quoted\"\n"), dzArray::makeEmpty(), dzArray::makeScalar(42)};
    CallResult r = call(rt, "echo", args, 5);
    ASSERT_EQ(r.http_status, 200) << describe(r);
    ASSERT_EQ(r.results.size(), args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.results[i]->classId(), args[i]->classId());
        EXPECT_EQ(r.results[i]->dims(), args[i]->dims());
        EXPECT_EQ(r.results[i]->numberOfBytes(), args[i]->numberOfBytes());
        // The empty array may have no data to point at, and memcmp must not be given a null
        // pointer even for a length of 0.
        if (args[i]->numberOfBytes() > 0) {
            EXPECT_EQ(0, std::memcmp(r.results[i]->data(), args[i]->data(), args[i]->numberOfBytes()));
        }
    }
}

// JSON has no way to write NaN, so the call must fail before the function sees it. Arguments are
// counted from 0: the scalar is argument 0 and the array holding the NaN is argument 1. The script
// would create the file "ran" as its first step, so its absence shows that the script did not run.
TEST_F(RuntimeCalls, NonFiniteArgumentIsRefusedByPosition) {
    script("count", "touch ran\necho '{\"results\":[1]}'\n");
    ComponentRuntime rt("comp", definition({"count"}), quick());
    CallResult r = call(rt, "count",
                        {dzArray::makeScalar(1), dzArray::makeDouble({1, 2}, {2, std::numeric_limits<double>::quiet_NaN()})});
    EXPECT_EQ(r.http_status, 500);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->identifier, "InVornak:badArgument");
    EXPECT_TRUE(contains(r.error->message, "argument 1: not a finite number (NaN)")) << r.error->message;
    EXPECT_FALSE(fs::exists(path("ran")));
}

TEST_F(RuntimeCalls, FunctionRunsInItsDirectoryWithTheHostsEnvironment) {
    helper("probe");
    // A descriptor without close-on-exec, as a host may hold many.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(::setenv("RUNTIME_TEST_MARK", "from the host \xc3\xa9", 1), 0);
    // A wrong value on purpose: the function must see its own working directory in PWD (result 6),
    // not the one inherited from the host.
    ASSERT_EQ(::setenv("PWD", "/somewhere/else", 1), 0);
    // The mark is set before the runtime is built and removed before the call, so finding it in
    // result 5 shows that the environment was taken at construction. The extra descriptor, by
    // contrast, stays open until the call is over, so it is there to be inherited whenever the
    // process is started.
    ComponentRuntime rt("comp", definition({"probe"}), quick());
    ::unsetenv("RUNTIME_TEST_MARK");
    CallResult r = call(rt, "probe");
    ::close(leaked);
    ASSERT_EQ(r.http_status, 200) << describe(r);
    ASSERT_EQ(r.results.size(), 7u);
    EXPECT_EQ(text(r, 0), dir);
    EXPECT_EQ(text(r, 1), std::getenv("PATH"));
    EXPECT_EQ(text(r, 2), std::getenv("HOME") ? std::getenv("HOME") : "<unset>");
    // The inherited /dev/null would make this count 4.
    EXPECT_EQ(number(r, 3), 3) << "only stdin, stdout and stderr are open";
    ASSERT_EQ(r.results[4]->classId(), dzClass::Logical);
    // Leading a group of its own is what lets the runtime signal a function together with the
    // processes it started, without reaching the host.
    EXPECT_TRUE(r.results[4]->logicalAt(0)) << "leads its own process group";
    EXPECT_EQ(text(r, 5), "from the host \xc3\xa9");
    EXPECT_EQ(text(r, 6), dir);
}

// Four calls must show four pids, and each of those processes must also be waited for, so that no
// zombies pile up under a long-lived host.
TEST_F(RuntimeCalls, OneShotFunctionStartsAfreshAndIsReaped) {
    script("once", kPidOnce);
    ComponentRuntime rt("comp", definition({"once"}), quick());
    std::set<pid_t> pids;
    for (int i = 0; i < 4; ++i) {
        CallResult r = call(rt, "once");
        ASSERT_EQ(r.http_status, 200) << describe(r);
        pids.insert(static_cast<pid_t>(number(r)));
    }
    EXPECT_EQ(pids.size(), 4u);
    for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return reaped(pid); })) << pid;
}

TEST_F(RuntimeCalls, OneShotFunctionThatLingersIsNeverWrittenTwice) {
    // Answers, then takes its time to exit: a second request written into
    // it would be lost, or delivered twice if retried.
    script("linger", "IFS= read -r request\necho \"$request\" >> requests\necho \"{\\\"results\\\":[$$]}\"\n"
                     "sleep 0.05\n");
    ComponentRuntime rt("comp", definition({"linger"}), quick());
    std::set<pid_t> pids;
    for (int i = 0; i < 5; ++i) {
        CallResult r = call(rt, "linger", {dzArray::makeScalar(i)});
        ASSERT_EQ(r.http_status, 200) << describe(r);
        pids.insert(static_cast<pid_t>(number(r)));
    }
    EXPECT_EQ(pids.size(), 5u);
    std::ifstream in(path("requests"));
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    // Each process logs its request before it answers, so five calls leave five lines: four would
    // mean that one was lost in a lingering process, six that one was sent twice.
    EXPECT_EQ(lines, 5);
}

TEST_F(RuntimeCalls, WarmProcessDyingDuringACallFailsItAndIsNotCalledAgainWithIt) {
    script("fragile",
           "while IFS= read -r request; do\n"
           "  echo \"$request\" >> received\n"
           "  n=$(wc -l < received)\n"
           "  if [ \"$n\" -eq 2 ]; then echo 'dying on request 2' >&2; kill -9 $$; fi\n"
           "  echo \"{\\\"results\\\":[$n]}\"\n"
           "done\n");
    ComponentRuntime rt("comp", definition({"fragile"}), quick());
    CallResult r = call(rt, "fragile");
    ASSERT_EQ(r.http_status, 200) << describe(r);
    EXPECT_EQ(number(r), 1);

    r = call(rt, "fragile");
    EXPECT_EQ(r.http_status, 500) << describe(r);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->identifier, "InVornak:noResponse");
    EXPECT_TRUE(contains(r.error->message, "signal 9")) << r.error->message;
    EXPECT_TRUE(contains(r.error->message, "dying on request 2")) << r.error->message;

    r = call(rt, "fragile");
    ASSERT_EQ(r.http_status, 200) << describe(r);
    EXPECT_EQ(number(r), 3) << "the request that killed it was not sent again";
}

// The working directory comes first, then the search path in its listed order, with "lib" taken
// relative to the working directory. So "which", present in both, answers "wd", and "first",
// present in lib and elsewhere, answers "lib". The empty entry between the two must not disturb
// the search.
TEST_F(RuntimeCalls, FunctionIsFoundInWorkingDirectoryThenSearchPath) {
    const std::string abs = path("elsewhere");
    script("which", "echo '{\"results\":[\"wd\"]}'\n");
    script("lib/which", "echo '{\"results\":[\"lib\"]}'\n");
    script("lib/first", "echo '{\"results\":[\"lib\"]}'\n");
    script("elsewhere/first", "echo '{\"results\":[\"abs\"]}'\n");
    script("elsewhere/skipped", "echo '{\"results\":[\"abs\"]}'\n");
    // Two unusable candidates stand in front of the good one: a file without the execute bit in
    // the working directory and a directory of that name in lib. The search must pass over both
    // and reach the script in elsewhere.
    file("skipped", "not executable\n", 0644);
    fs::create_directories(path("lib/skipped"));
    ComponentRuntime rt("comp", definition({"which", "first", "skipped", "late"}, std::vector<std::string>{"lib", "", abs}),
                        quick());
    const std::pair<const char*, const char*> cases[] = {{"which", "wd"}, {"first", "lib"}, {"skipped", "abs"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        CallResult r = call(rt, c.first);
        ASSERT_EQ(r.http_status, 200) << describe(r);
        EXPECT_EQ(text(r), c.second);
    }
    // Looked up when called, not when deployed.
    EXPECT_EQ(call(rt, "late").http_status, 500);
    // The same runtime has just failed to find this function, so the lookup may not remember that
    // failure.
    script("lib/late", "echo '{\"results\":[\"now\"]}'\n");
    CallResult r = call(rt, "late");
    ASSERT_EQ(r.http_status, 200) << describe(r);
    EXPECT_EQ(text(r), "now");
}

// What deployment checks can still go wrong later (files change): each call
// says what is wrong and how to mend it.
TEST_F(RuntimeCalls, MissingOrUnrunnableFileFails) {
    file("plain", "#!/bin/sh\necho '{\"results\":[1]}'\n", 0644);
    // This file and the next have the execute bit and pass a check of the file alone; they fail
    // when the system is asked to run them, hence startFailed and not notExecutable.
    file("noshebang", "this is not a program\n", 0755);
    // The system reports a missing interpreter with the same error as a missing program, which
    // would point at a script that is plainly there. The message must name the interpreter
    // instead.
    file("nointerp", "#!/nonexistent/interpreter -x\n", 0755);
    fs::create_directories(path("folder"));
    ComponentRuntime rt("comp",
                        definition({"absent", "plain", "folder", "noshebang", "nointerp"}, std::vector<std::string>{"lib"}),
                        quick());
    struct Case {
        const char* function;
        const char* identifier;
        std::vector<std::string> message_parts;
    };
    const std::vector<Case> cases = {
        {"absent", "InVornak:functionNotFound", {"has no file", path("lib"), "put an executable file"}},
        {"plain", "InVornak:notExecutable", {"not executable: chmod +x " + path("plain")}},
        {"folder", "InVornak:notExecutable", {path("folder") + " is not a regular file"}},
        {"noshebang", "InVornak:startFailed", {"could not be started"}},
        {"nointerp", "InVornak:startFailed", {"the interpreter /nonexistent/interpreter", "does not exist"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        CallResult r = call(rt, c.function);
        EXPECT_EQ(r.http_status, 500);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->identifier, c.identifier) << r.error->message;
        for (const std::string& part : c.message_parts)
            EXPECT_TRUE(contains(r.error->message, part)) << part << " in " << r.error->message;
    }
}

// The programs exist in the working directory and in lib, so nothing but the list of public
// functions stands between the caller and them. The answer is 404, as for a function that does not
// exist, and the absent file "ran" shows that neither copy was started.
TEST_F(RuntimeCalls, OnlyPublicFunctionsEverRun) {
    script("secret", "touch ran\necho '{\"results\":[1]}'\n");
    script("lib/secret", "touch ran\necho '{\"results\":[1]}'\n");
    ComponentRuntime rt("comp", definition({"open"}, std::vector<std::string>{"lib"}), quick());
    for (const char* f : {"secret", "lib/secret", "./secret", "../secret", ""}) {
        SCOPED_TRACE(f);
        EXPECT_FALSE(rt.has_function(f));
        CallResult r = call(rt, f);
        EXPECT_EQ(r.http_status, 404);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->identifier, "InVornak:unknownFunction");
    }
    EXPECT_FALSE(fs::exists(path("ran")));
}

// An answer with an error object is a valid answer: identifier, message and stack come through as
// the function gave them, in the same order, with status 500 and no results. The identifier has no
// "InVornak:" prefix, which is how the runtime's own errors in these tests differ from it.
TEST_F(RuntimeCalls, FunctionErrorIsPassedOn) {
    script("oops",
           "IFS= read -r request\n"
           "echo '{\"error\":{\"identifier\":\"my:oops\",\"message\":\"went wrong\","
           "\"stack\":[{\"file\":\"oops.m\",\"name\":\"inner\",\"line\":4},{\"file\":\"main.m\",\"name\":\"main\",\"line\":1}]}}'\n");
    ComponentRuntime rt("comp", definition({"oops"}), quick());
    CallResult r = call(rt, "oops");
    EXPECT_EQ(r.http_status, 500);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->identifier, "my:oops");
    EXPECT_EQ(r.error->message, "went wrong");
    ASSERT_EQ(r.error->stack.size(), 2u);
    EXPECT_EQ(r.error->stack[0].file, "oops.m");
    EXPECT_EQ(r.error->stack[0].name, "inner");
    EXPECT_EQ(r.error->stack[0].line, 4);
    EXPECT_TRUE(r.results.empty());
}

// Three ways to end without a full answer, each with its own message: an exit status with the last
// words from standard error, death by a signal (SIGSEGV is 11), and output that stops midway. The
// third script prints no closing bracket and no newline, so the line is not complete when the
// output ends.
TEST_F(RuntimeCalls, CrashWithoutAnswerShowsStatusAndStderr) {
    script("crash", "IFS= read -r request\necho 'boom: disk on fire' >&2\nexit 3\n");
    script("abort", "IFS= read -r request\nkill -SEGV $$\n");
    script("partial", "IFS= read -r request\nprintf '{\"results\":[1'\n");
    ComponentRuntime rt("comp", definition({"crash", "abort", "partial"}), quick());

    CallResult r = call(rt, "crash");
    EXPECT_EQ(r.http_status, 500);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->identifier, "InVornak:noResponse");
    EXPECT_TRUE(contains(r.error->message, "exited without answering")) << r.error->message;
    EXPECT_TRUE(contains(r.error->message, "exit status 3")) << r.error->message;
    EXPECT_TRUE(contains(r.error->message, "boom: disk on fire")) << r.error->message;

    r = call(rt, "abort");
    EXPECT_EQ(r.http_status, 500);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(contains(r.error->message, "signal 11")) << r.error->message;

    r = call(rt, "partial");
    EXPECT_EQ(r.http_status, 500);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(contains(r.error->message, "middle of its answer")) << r.error->message;
}

TEST_F(RuntimeCalls, AnswerOutsideTheContractFailsAndEndsTheProcess) {
    // Results are counted from 0 in these messages. 1e400 is well-formed JSON but beyond the range
    // of a double, so it becomes +Inf and is refused just as a non-finite argument is.
    const std::pair<const char*, const char*> cases[] = {
        {"not json at all", "not JSON"},
        {"[1,2]", "not a JSON object"},
        {"{\"foo\":1}", "neither"},
        {"{\"results\":5}", "not a list"},
        {"{\"results\":[{\"a\":1}]}", "result 0"},
        {"{\"results\":[1,[1,[2]]]}", "result 1"},
        {"{\"error\":7}", "error"},
        {"{\"results\":[1,[2,1e400]]}", "result 1: not a finite number (+Inf)"},
        {"{\"results\":[[1,null]]}", "result 0: JSON value is not an array: a null inside a list"},
    };
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        names.push_back("bad" + std::to_string(i));
        // A good first answer: a fresh process's lines before it that are
        // no JSON objects would pass for a banner.
        script(names.back(), "echo $$ > " + names.back() + ".pid\nIFS= read -r request\necho '{\"results\":[0]}'\n"
                             "while IFS= read -r request; do echo '" + cases[i].first + "'; done\n");
    }
    ComponentRuntime rt("comp", definition(names), quick());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].first);
        ASSERT_EQ(call(rt, names[i]).http_status, 200);
        CallResult r = call(rt, names[i]);
        EXPECT_EQ(r.http_status, 500);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->identifier, "InVornak:badResponse");
        EXPECT_TRUE(contains(r.error->message, cases[i].second)) << r.error->message;
        // Asked once, without eventually(): the process must already be dead and waited for when
        // the caller gets the error, so no later call can be handed to it.
        EXPECT_TRUE(reaped(pid_in(names[i] + ".pid")));
    }
}

TEST_F(RuntimeCalls, SilentFunctionTimesOutAndIsKilledWithItsGroup) {
    // The background sleep belongs to the shell's process group but not to the runtime's own
    // children. Killing just the shell would leave it running for 30 s, which the second pid file
    // makes visible.
    script("hang", "echo $$ > hang.pid\nsleep 30 &\necho $! > sleep.pid\necho 'still thinking' >&2\nwait\n");
    RuntimeOptions o = quick();
    o.call_timeout = 300ms;
    ComponentRuntime rt("comp", definition({"hang"}), o);
    const auto start = std::chrono::steady_clock::now();
    CallResult r = call(rt, "hang");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.http_status, 504);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->identifier, "InVornak:timeout");
    EXPECT_TRUE(contains(r.error->message, "300 ms")) << r.error->message;
    EXPECT_TRUE(contains(r.error->message, "still thinking")) << r.error->message;
    // The lower bound shows that the call got its full time, the upper one that ending it did not
    // wait for the 30 s sleep.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3000ms);
    EXPECT_TRUE(reaped(pid_in("hang.pid")));
    const pid_t sleeper = pid_in("sleep.pid");
    // The runtime can wait for the shell, its own child, but not for this grandchild, which some
    // other process has to collect. Its end may therefore show a little later, and the check has
    // to allow for that.
    EXPECT_TRUE(eventually([&] { return gone(sleeper); })) << sleeper;
}

TEST_F(RuntimeCalls, ChattyStderrNeitherBlocksNorGrowsWithoutBound) {
    // 3000 lines of over 50 bytes make about 170 kB, more than a pipe holds by default on Linux
    // (64 KiB). If nobody read standard error during the call, the script would block in echo and
    // never reach its answer.
    const std::string chatter =
        "i=0; while [ $i -lt 3000 ]; do echo \"chatter $i: the quick brown fox jumps over the lazy dog\" >&2; "
        "i=$((i+1)); done\n";
    script("chatty", "IFS= read -r request\n" + chatter + "echo '{\"results\":[1]}'\n");
    script("chatty_crash", "IFS= read -r request\n" + chatter + "echo 'LAST WORDS' >&2\nexit 1\n");
    RuntimeOptions o = quick();
    o.stderr_tail_bytes = 64;
    ComponentRuntime rt("comp", definition({"chatty", "chatty_crash"}), o);
    CallResult r = call(rt, "chatty");
    EXPECT_EQ(r.http_status, 200) << describe(r);
    r = call(rt, "chatty_crash");
    EXPECT_EQ(r.http_status, 500);
    ASSERT_TRUE(r.error);
    const std::string& m = r.error->message;
    const auto tail = m.find("standard error:\n");
    ASSERT_NE(tail, std::string::npos) << m;
    EXPECT_TRUE(contains(m.substr(tail), "LAST WORDS")) << m;
    EXPECT_LE(m.size() - tail - 16, 64u) << m;
    EXPECT_FALSE(contains(m, "chatter 0:")) << m;
}

// Until a process has given its first answer, lines that are no JSON objects are logged and passed
// over. A JSON object is taken for the answer even when it is no valid one: {"ready":true} fails
// the call with badResponse and leaves no banner line, although the script goes on sleeping.
TEST_F(RuntimeCalls, LinesBeforeTheFirstAnswerAreLoggedNotTakenForIt) {
    const struct {
        const char* name;
        std::string body;
        int status;
        const char* identifier;
        std::vector<std::string> banner;
    } cases[] = {
        {"warm_banner",
         "echo 'Model loaded, ready.'\necho '== v1.2 =='\n"
         "while IFS= read -r request; do echo \"{\\\"results\\\":[$$]}\"; done\n",
         200, "", {"Model loaded, ready.", "== v1.2 =="}},
        // Each of its two calls has a process of its own, which says it again.
        {"chatty_once", "IFS= read -r request\necho 'working on it'\necho '{\"results\":[1]}'\n", 200, "",
         {"working on it", "working on it"}},
        {"no_answer", "IFS= read -r request\necho 'usage: no_answer FILE'\nexit 2\n", 500, "InVornak:noResponse",
         {"usage: no_answer FILE"}},
        {"json_no_answer", "IFS= read -r request\necho '{\"ready\":true}'\nsleep 30\n", 500,
         "InVornak:badResponse", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.name, c.body);
        LogCollector log;
        RuntimeOptions o = quick();
        o.log = log.sink();
        {
            ComponentRuntime rt("comp", definition({c.name}), o);
            CallResult r = call(rt, c.name);
            EXPECT_EQ(r.http_status, c.status) << describe(r);
            if (c.status != 200) {
                ASSERT_TRUE(r.error);
                EXPECT_EQ(r.error->identifier, c.identifier);
            } else {
                // It goes on answering; the warm one without a banner again.
                EXPECT_EQ(call(rt, c.name).http_status, 200);
            }
        }
        // Read after the runtime has gone out of scope, so that lines logged late are in the list
        // too. The warm function was called twice but must show its banner once, since both calls
        // went to one process.
        std::vector<std::string> lines;
        for (const auto& e : log.take()) {
            if (e.message != "line before the first request") continue;
            EXPECT_EQ(e.level, "INFO");
            EXPECT_EQ(e.properties.at("function"), c.name);
            EXPECT_FALSE(e.properties.at("pid").empty());
            lines.push_back(e.properties.at("line"));
        }
        EXPECT_EQ(lines, c.banner);
    }
}

TEST_F(RuntimeCalls, StderrLinesBecomeLogEvents) {
    // The second line ends in a carriage return and a newline, and both must be cut off. The last
    // has no ending at all and still has to become an event of its own.
    script("talk", "IFS= read -r request\necho 'first line' >&2\nprintf 'second\\r\\nlast, unterminated' >&2\n"
                   "echo \"{\\\"results\\\":[$$]}\"\n");
    LogCollector log;
    RuntimeOptions o = quick();
    o.log = log.sink();
    ComponentRuntime rt("comp", definition({"talk"}), o);
    CallResult r = call(rt, "talk");
    ASSERT_EQ(r.http_status, 200) << describe(r);
    const std::string pid = std::to_string(static_cast<pid_t>(number(r)));
    // The answer and standard error come through different pipes, so the events may trail the
    // result. Reading the collected events leaves them in place, which is why they can be read
    // again below.
    ASSERT_TRUE(eventually([&] { return log.take().size() >= 3; }));
    const std::vector<LogEvent> events = log.take();
    ASSERT_EQ(events.size(), 3u);
    const char* lines[] = {"first line", "second", "last, unterminated"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].level, "INFO");
        EXPECT_EQ(events[i].message, lines[i]);
        EXPECT_EQ(events[i].properties,
                  (std::map<std::string, std::string>{{"component", "comp"}, {"function", "talk"}, {"pid", pid}}));
    }
}

TEST_F(RuntimeCalls, EndlessStderrIsBoundedAndCounted) {
    // 5000 numbered lines, then 100000 times x closed by one echo: that is one more line, however
    // long, and makes the 5001 expected below. Passing the long line on in pieces of 64 bytes
    // would break the sum.
    script("flood", "IFS= read -r request\ni=0; while [ $i -lt 5000 ]; do echo \"line $i\"; i=$((i+1)); done >&2\n"
                    "head -c 100000 /dev/zero | tr '\\0' x >&2\necho >&2\n"
                    "echo '{\"results\":[1]}'\n");
    LogCollector log;
    RuntimeOptions o = quick();
    o.log = log.sink();
    o.stderr_limits.burst = 20;
    o.stderr_limits.lines_per_second = 1;
    o.stderr_limits.line_bytes = 64;
    ComponentRuntime rt("comp", definition({"flood"}), o);
    CallResult r = call(rt, "flood");
    ASSERT_EQ(r.http_status, 200) << describe(r);
    ASSERT_TRUE(eventually([&] {
        for (const LogEvent& e : log.take())
            if (e.properties.count("skipped")) return true;
        return false;
    }));
    std::size_t lines = 0, skipped = 0;
    for (const LogEvent& e : log.take()) {
        if (e.properties.count("skipped")) {
            EXPECT_EQ(e.level, "WARN");
            skipped += std::stoul(e.properties.at("skipped"));
        } else {
            ++lines;
            EXPECT_LE(e.message.size(), 64u);
        }
    }
    // The burst of 20 goes through before the rate of one line per second takes hold, so at least
    // 20 lines appear. The upper bound leaves room for a slow machine while still proving that
    // most of the 5001 were held back.
    EXPECT_GE(lines, 20u);
    EXPECT_LT(lines, 200u) << "far fewer than written";
    EXPECT_EQ(lines + skipped, 5001u) << "every line went out or was counted";
}

// Several writers keep the stderr pipe from ever running dry: a reader that
// drains it to the end before looking at stdout never gets to the answer.
TEST_F(RuntimeCalls, StderrFloodDoesNotHoldBackTheAnswer) {
    const std::string flood = "yes 'flood line' >&2 & yes 'flood line' >&2 & yes 'flood line' >&2 &\n";
    // The first script answers in a loop and can take three calls on one process. The second reads
    // a single request, so it gets one call. The final wait keeps each shell alive for as long as
    // its floods run, so the pid can be checked after the answer.
    struct Case {
        const char* name;
        std::string body;
        int calls;
    } cases[] = {
        {"flood_while_answering",
         flood + "while IFS= read -r request; do echo \"{\\\"results\\\":[$$]}\"; done\nwait\n", 3},
        {"flood_after_answering", "IFS= read -r request\necho \"{\\\"results\\\":[$$]}\"\n" + flood + "wait\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.name, c.body);
        LogCollector log;
        RuntimeOptions o = quick();
        o.log = log.sink();
        // Declared outside the block so that the pid is still known once the runtime has been
        // destroyed, when the whole group must be gone.
        pid_t pid = 0;
        {
            ComponentRuntime rt("comp", definition({c.name}), o);
            for (int i = 0; i < c.calls; ++i) {
                SCOPED_TRACE(i);
                CallResult r = call(rt, c.name);
                ASSERT_EQ(r.http_status, 200) << describe(r);
                const pid_t answered_by = static_cast<pid_t>(number(r));
                if (pid == 0) pid = answered_by;
                EXPECT_EQ(answered_by, pid) << "one process answers while it floods";
                // Answered while the flood goes on: only the runtime's end stops it.
                EXPECT_FALSE(gone(pid));
            }
            // The flood was read meanwhile, and bounded.
            EXPECT_TRUE(eventually([&] {
                for (const LogEvent& e : log.take())
                    if (e.properties.count("skipped")) return true;
                return false;
            }));
        }
        EXPECT_TRUE(eventually([&] { return gone(pid); })) << "the flooding group ends with the runtime";
    }
}

// One whose standard output has ended can answer no more: the flood on its
// standard error must not keep that from being seen.
TEST_F(RuntimeCalls, FloodingProcessThatClosedItsOutputIsEndedOnceIdle) {
    // yes replaces the shell and keeps its pid, with its output sent to standard error. Nothing
    // holds the old standard output open any more, so the runtime sees it end while the process
    // itself runs on. The runtime is still alive during the check, so its shutdown cannot be what
    // ends the process.
    script("flood_closed", "IFS= read -r request\necho \"{\\\"results\\\":[$$]}\"\nexec yes 'flood line' >&2\n");
    ComponentRuntime rt("comp", definition({"flood_closed"}), quick());
    CallResult r = call(rt, "flood_closed");
    ASSERT_EQ(r.http_status, 200) << describe(r);
    const pid_t pid = static_cast<pid_t>(number(r));
    EXPECT_TRUE(eventually([&] { return gone(pid); }, 10000ms)) << "still flooding, with no way to answer";
}

// With one worker and a queue of one, the first call runs, the second waits and the third has no
// place. The gate script does not answer until the file "open" exists, which holds the first call
// in place while the others arrive.
TEST_F(RuntimeCalls, CallsBeyondPoolAndQueueAreRefused) {
    script("gate", "IFS= read -r request\nwhile [ ! -e open ]; do sleep 0.01; done\necho '{\"results\":[1]}'\n");
    RuntimeOptions o = quick();
    o.workers_per_function = 1;
    o.queue_limit = 1;
    ComponentRuntime rt("comp", definition({"gate"}), o);
    auto running = call_async(rt, "gate");
    auto queued = call_async(rt, "gate");
    auto refused = call_async(rt, "gate");
    ASSERT_EQ(refused.wait_for(0s), std::future_status::ready) << "refused at once";
    CallResult r = refused.get();
    EXPECT_EQ(r.http_status, 503);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->identifier, "InVornak:busy");
    // Still unanswered after the refusal: turning the third call away must not disturb the one
    // that runs.
    EXPECT_EQ(running.wait_for(50ms), std::future_status::timeout);
    file("open", "");
    EXPECT_EQ(wait(running).http_status, 200);
    EXPECT_EQ(wait(queued).http_status, 200);
}

TEST_F(RuntimeCalls, QueuedCallThatIsCancelledNeverStarts) {
    script("gate",
           "IFS= read -r request\necho \"$request\" >> started\nwhile [ ! -e open ]; do sleep 0.01; done\n"
           "echo '{\"results\":[1]}'\n");
    RuntimeOptions o = quick();
    o.workers_per_function = 1;
    ComponentRuntime rt("comp", definition({"gate"}), o);
    auto first = std::make_shared<std::promise<CallResult>>();
    auto running = first->get_future();
    ComponentRuntime::CallHandle running_handle =
        rt.call("gate", {dzArray::makeScalar(1)}, 1, [first](CallResult r) { first->set_value(std::move(r)); });
    // The script writes "started" once it has read the request. Cancelling before that could catch
    // the call while it is still queued and end it, which is not the case wanted here.
    ASSERT_TRUE(eventually([&] { return fs::exists(path("started")); }));
    running_handle.cancel();  // it has started: it goes on

    auto promise = std::make_shared<std::promise<CallResult>>();
    auto abandoned = promise->get_future();
    ComponentRuntime::CallHandle handle =
        rt.call("gate", {dzArray::makeScalar(2)}, 1, [promise](CallResult r) { promise->set_value(std::move(r)); });
    // Queued behind the call that is about to be cancelled, to show that removing one from the
    // middle does not hold up or drop the next.
    auto kept = call_async(rt, "gate", {dzArray::makeScalar(3)});
    handle.cancel();
    ASSERT_EQ(abandoned.wait_for(0s), std::future_status::ready) << "completed inside cancel()";
    CallResult r = abandoned.get();
    EXPECT_EQ(r.http_status, 499);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->identifier, "InVornak:cancelled");
    // A second completion would set the promise twice, which throws, so the callback may run once
    // at most.
    handle.cancel();  // again: nothing

    file("open", "");
    EXPECT_EQ(wait(running).http_status, 200);
    EXPECT_EQ(wait(kept).http_status, 200);
    std::ifstream started(path("started"));
    std::string all((std::istreambuf_iterator<char>(started)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(contains(all, "\"args\":[1]")) << all;
    EXPECT_TRUE(contains(all, "\"args\":[3]")) << all;
    EXPECT_FALSE(contains(all, "\"args\":[2]")) << all;
    // A handle that belongs to no call can be cancelled too, and nothing happens.
    ComponentRuntime::CallHandle().cancel();
}

// Four threads make 12 calls each, 48 per function, without waiting for answers. With three
// processes at most, up to 45 calls can be waiting, and the queue must hold them all, for a
// refused one would fail the test. The warm function may show up to 3 pids, the one-shot function
// must show 48.
TEST_F(RuntimeCalls, ConcurrentCallsShareABoundedPool) {
    helper("pid");
    script("once", kPidOnce);
    RuntimeOptions o = quick();
    o.workers_per_function = 3;
    ComponentRuntime rt("comp", definition({"pid", "once"}), o);
    for (const char* function : {"pid", "once"}) {
        SCOPED_TRACE(function);
        std::vector<std::future<CallResult>> calls;
        std::mutex calls_mutex;
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t)
            callers.emplace_back([&] {
                for (int i = 0; i < 12; ++i) {
                    // The call is made before the lock is taken, so the threads meet inside the
                    // runtime and not at the test's own mutex.
                    auto f = call_async(rt, function);
                    std::lock_guard<std::mutex> lock(calls_mutex);
                    calls.push_back(std::move(f));
                }
            });
        for (auto& t : callers) t.join();
        std::set<pid_t> pids;
        for (auto& f : calls) {
            CallResult r = wait(f);
            ASSERT_EQ(r.http_status, 200) << describe(r);
            pids.insert(static_cast<pid_t>(number(r)));
        }
        if (std::string(function) == "pid")
            EXPECT_LE(pids.size(), 3u) << "warm processes are reused";
        else
            EXPECT_EQ(pids.size(), calls.size()) << "every one-shot call has its own process";
    }
}

TEST_F(RuntimeCalls, CallbackMayCallAgainAndStopTheRuntime) {
    script("warm", kPidWarm);
    ComponentRuntime rt("comp", definition({"warm"}), quick());
    auto second = std::make_shared<std::promise<CallResult>>();
    auto second_done = second->get_future();
    std::atomic<pid_t> first_pid{0};
    // The first callback makes the next call and the second one shuts the runtime down, so neither
    // may run while the runtime holds a lock it needs for these, and shutdown may not wait for the
    // callback it is called from. The promise is set after shutdown returns: if that hung, the
    // wait below would not succeed.
    rt.call("warm", {}, 1, [&rt, second, &first_pid](CallResult r) {
        first_pid = static_cast<pid_t>(r.results.empty() ? 0 : r.results[0]->doubleAt(0));
        rt.call("warm", {}, 1, [&rt, second](CallResult r2) {
            rt.shutdown();
            second->set_value(std::move(r2));
        });
    });
    CallResult r = wait(second_done);
    ASSERT_EQ(r.http_status, 200) << describe(r);
    EXPECT_EQ(number(r), first_pid.load()) << "the warm process served both";
    rt.shutdown();
    EXPECT_TRUE(eventually([&] { return reaped(first_pid); }));
    EXPECT_EQ(call(rt, "warm").http_status, 503);
}

using RuntimeSettings = ComponentDir;

// The runtime's options, then the component's settings, then the function's.
TEST_F(RuntimeSettings, EachFunctionGetsItsOwnLimits) {
    RuntimeOptions o = quick();
    o.workers_per_function = 3;
    o.idle_timeout = 7000ms;
    // The innermost value wins: tuned has its own 180 s, plain takes the component's 2.5 s, and
    // plain's 3 processes and 7 s of idle time come from the options. A queueLength of 0 is a
    // value of its own and must not fall back to the component's 9. Environments are merged by
    // name, so tuned replaces A and keeps the component's B.
    o.settings = parse_component_settings(R"({
        "callTimeoutSeconds": 2.5, "queueLength": 9, "mode": "warm", "environment": {"A": "component", "B": "b"},
        "functions": {
            "tuned": {"callTimeoutSeconds": 180, "maxProcesses": 1, "queueLength": 0, "maxRequestBytes": 16777216,
                      "mode": "one-shot", "idleTimeoutSeconds": 0.5, "environment": {"A": "own"}}
        }})", "settings.json", {"plain", "tuned"});
    ComponentRuntime rt("comp", definition({"plain", "tuned"}), o);
    const FunctionLimits* plain = rt.limits("plain");
    const FunctionLimits* tuned = rt.limits("tuned");
    ASSERT_TRUE(plain && tuned);
    EXPECT_EQ(rt.limits("other"), nullptr);
    // Collects every entry of that name instead of the first, so a variable listed twice, once
    // from the component and once from the function, fails the comparison. The "=" is part of what
    // is compared, so looking for A does not also find a name that merely starts with A.
    auto env = [](const FunctionLimits& l, const std::string& name) {
        std::vector<std::string> found;
        for (const std::string& e : l.environment)
            if (e.compare(0, name.size() + 1, name + "=") == 0) found.push_back(e.substr(name.size() + 1));
        return found;
    };
    EXPECT_EQ(plain->call_timeout, 2500ms);
    EXPECT_EQ(tuned->call_timeout, 180000ms);
    EXPECT_EQ(plain->max_processes, 3u);
    EXPECT_EQ(tuned->max_processes, 1u);
    EXPECT_EQ(plain->queue_limit, 9u);
    EXPECT_EQ(tuned->queue_limit, 0u);
    EXPECT_FALSE(plain->max_request_bytes);
    EXPECT_EQ(tuned->max_request_bytes, std::optional<std::size_t>(16u << 20));
    EXPECT_EQ(plain->mode, FunctionMode::warm);
    EXPECT_EQ(tuned->mode, FunctionMode::one_shot);
    EXPECT_EQ(plain->idle_timeout, 7000ms);
    EXPECT_EQ(tuned->idle_timeout, 500ms);
    EXPECT_EQ(env(*plain, "A"), std::vector<std::string>{"component"});
    EXPECT_EQ(env(*tuned, "A"), std::vector<std::string>{"own"});
    EXPECT_EQ(env(*tuned, "B"), std::vector<std::string>{"b"});
    EXPECT_EQ(env(*tuned, "PWD"), std::vector<std::string>{dir});
}

// A declared mode is kept whatever the process does: a warm program
// declared one-shot gets a fresh process per call, and a declared warm
// function's first answer is not held while the runtime would learn.
TEST_F(RuntimeSettings, DeclaredModesHold) {
    helper("pid");
    script("stays", "while IFS= read -r request; do echo \"{\\\"results\\\":[$$]}\"; done\n");
    RuntimeOptions o = quick();
    // Long enough to be told apart from the time a shell needs to start: if the first answer of
    // "stays" were held for this window, the time measured below would reach it.
    o.learn_window = 1500ms;
    o.settings = parse_component_settings(R"({"functions": {"pid": {"mode": "one-shot"}, "stays": {"mode": "warm"}}})",
                                          "settings.json", {"pid", "stays"});
    ComponentRuntime rt("comp", definition({"pid", "stays"}), o);
    std::set<pid_t> pids;
    for (int i = 0; i < 3; ++i) pids.insert(static_cast<pid_t>(number(call(rt, "pid"))));
    EXPECT_EQ(pids.size(), 3u);
    for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return reaped(pid); })) << pid;

    const auto began = std::chrono::steady_clock::now();
    const pid_t warm = static_cast<pid_t>(number(call(rt, "stays")));
    EXPECT_LT(std::chrono::steady_clock::now() - began, o.learn_window);
    EXPECT_EQ(number(call(rt, "stays")), warm);
}

using RuntimeShutdown = ComponentDir;

TEST_F(RuntimeShutdown, CallsInFlightAndQueuedFailAndNoProcessRemains) {
    script("slow", "echo $$ > slow.pid\nsleep 30 &\necho $! > sleep.pid\nwait\n");
    RuntimeOptions o = quick();
    o.workers_per_function = 1;
    ComponentRuntime rt("comp", definition({"slow"}), o);
    auto in_flight = call_async(rt, "slow");
    auto queued = call_async(rt, "slow");
    // With both pid files written, the first call is known to be inside its process and the second
    // still in the queue, so the shutdown meets one call of each kind.
    const pid_t leader = pid_in("slow.pid");
    const pid_t sleeper = pid_in("sleep.pid");
    ASSERT_GT(leader, 0);
    ASSERT_GT(sleeper, 0);

    rt.shutdown();
    for (auto* f : {&in_flight, &queued}) {
        // No waiting is allowed here: shutdown must have completed the callbacks of both calls by
        // the time it returns, so a caller can drop what they refer to.
        ASSERT_EQ(f->wait_for(0s), std::future_status::ready) << "failed before shutdown returned";
        CallResult r = f->get();
        EXPECT_EQ(r.http_status, 503);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->identifier, "InVornak:stopped");
        EXPECT_TRUE(contains(r.error->message, "withdrawn")) << r.error->message;
    }
    EXPECT_TRUE(reaped(leader));
    EXPECT_TRUE(eventually([&] { return gone(sleeper); }));

    CallResult after = call(rt, "slow");
    EXPECT_EQ(after.http_status, 503);
    rt.shutdown();  // again: nothing left to do
}

// Status and identifier are the same in both cases, and the message alone tells them apart.
// Calling stop_accepting() before shutdown() is what marks a server stop; shutdown() by itself
// means a withdrawal. Each message is also checked not to contain the other's wording.
TEST_F(RuntimeShutdown, CallsEndedAreToldWhetherTheServerStopsOrTheComponentIsWithdrawn) {
    script("slow", "echo $$ >> slow.pid\nsleep 30\n");
    const struct {
        const char* how;
        bool server_stop;
        const char* told;
        const char* not_told;
    } cases[] = {
        {"withdrawal", false, "component 'comp' was withdrawn", "server"},
        {"server stop", true, "the server is stopping", "withdrawn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Both rounds use the same file. Without removing it, the second round would find the pid
        // of the first one's process and go on before its own call had started.
        fs::remove(path("slow.pid"));
        RuntimeOptions o = quick();
        o.workers_per_function = 1;
        ComponentRuntime rt("comp", definition({"slow"}), o);
        auto running = call_async(rt, "slow");
        auto queued = call_async(rt, "slow");
        ASSERT_GT(pid_in("slow.pid"), 0);
        if (c.server_stop) rt.stop_accepting();
        rt.shutdown();
        // A call made after the shutdown must be told the same reason as those it ended, so the
        // reason has to be kept.
        CallResult late = call(rt, "slow");
        for (auto* f : {&running, &queued}) {
            CallResult r = wait(*f);
            for (const CallResult* each : {&r, &late}) {
                EXPECT_EQ(each->http_status, 503);
                ASSERT_TRUE(each->error);
                EXPECT_EQ(each->error->identifier, "InVornak:stopped");
                EXPECT_TRUE(contains(each->error->message, c.told)) << each->error->message;
                EXPECT_FALSE(contains(each->error->message, c.not_told)) << each->error->message;
            }
        }
    }
}

TEST_F(RuntimeShutdown, EndsIdleWorkersEvenWhenTheyIgnoreSigterm) {
    helper("pid");
    // An ignored signal stays ignored across exec, so the sleep ignores SIGTERM as the shell did,
    // and it does not read its input either. SIGKILL is what is left to end it before its 30 s are
    // over.
    script("stubborn", "trap '' TERM\nIFS= read -r request\necho \"{\\\"results\\\":[$$]}\"\nexec sleep 30\n");
    pid_t warm = 0;
    pid_t stubborn = 0;
    {
        ComponentRuntime rt("comp", definition({"pid", "stubborn"}), quick());
        warm = static_cast<pid_t>(number(call(rt, "pid")));
        stubborn = static_cast<pid_t>(number(call(rt, "stubborn")));
        ASSERT_EQ(::kill(stubborn, 0), 0);
    }  // the destructor shuts down
    // Checked without waiting: when the destructor returns, both processes must have been ended
    // and waited for.
    EXPECT_TRUE(reaped(warm));
    EXPECT_TRUE(reaped(stubborn));
}

using RuntimeLifetime = ComponentDir;

// The first line a child writes on its standard output, within 10 s.
std::string first_line(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls in slices of 100 ms so that the deadline is looked at even when nothing arrives. The
    // end of the output or a read error stops the loop early and returns what has come so far,
    // perhaps an empty string. The text may run past the first newline, which does no harm to a
    // caller that reads the leading number.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    return line;
}

// The runtime lives in a separate host process here, because SIGKILL gives it no chance to run a
// destructor or a handler: the worker has to end without the host's help. The worker ignores the
// end of its input by going to sleep, so the closing of the host's pipes is not enough to pass.
TEST_F(RuntimeLifetime, WorkerEndsWhenItsHostIsKilled) {
    script("stay", kPidStay);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The host's standard output goes into the pipe, where it prints the worker's pid. The test
    // then closes its own copy of the writing end, since first_line could not see the end of the
    // output while that stayed open.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string host_path = RUNTIME_TEST_HOST;
    std::string function = "stay";
    char* argv[] = {&host_path[0], &dir[0], &function[0], nullptr};
    pid_t host = -1;
    ASSERT_EQ(::posix_spawn(&host, host_path.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    const std::string line = first_line(out[0]);
    ::close(out[0]);
    const pid_t worker = static_cast<pid_t>(std::atol(line.c_str()));
    ASSERT_GT(worker, 0) << "host printed '" << line << "'";
    EXPECT_EQ(::kill(worker, 0), 0);

    ASSERT_EQ(::kill(host, SIGKILL), 0);
    int status = 0;
    // Collecting the host first makes sure it is really dead before the worker's time to end
    // begins.
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    const bool ended = eventually([&] { return gone(worker); });
    // On failure the worker is ended here, so that the test does not leave a stray process behind.
    if (!ended) ::kill(worker, SIGKILL);
    EXPECT_TRUE(ended) << "worker " << worker << " outlived its host";
}

// On Linux a parent-death signal is tied to the thread that started the child, not to its whole
// process. If the calling thread started the worker with such a signal set, the worker would die
// as soon as that thread ended. Each call below therefore comes from a thread that is joined
// before the next begins, and all must reach the first pid.
TEST_F(RuntimeLifetime, WorkerOutlivesTheThreadThatCalledFirst) {
    script("stay", kPidStay);
    ComponentRuntime rt("comp", definition({"stay"}), quick());
    pid_t first = 0;
    std::thread([&] { first = static_cast<pid_t>(number(call(rt, "stay"))); }).join();
    ASSERT_GT(first, 0);
    for (int i = 0; i < 3; ++i) {
        std::thread([&] {
            CallResult r = call(rt, "stay");
            ASSERT_EQ(r.http_status, 200) << describe(r);
            EXPECT_EQ(number(r), first);
        }).join();
    }
    EXPECT_EQ(::kill(first, 0), 0);
}

}  // namespace
}  // namespace runtime_test
