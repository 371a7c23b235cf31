// Worker pools of a component's functions.
//
// Each public function has a pool of at most its limits' max_processes
// slots (the runtime's options, overridden by the component's settings).
// A slot is a thread that owns at most one child process at a time and
// serves one call at a time; while idle it keeps polling its process, so
// stderr is drained and an exit is noticed and reaped at once. Slots are
// made when calls need them; slot threads also start the processes, and
// end after their process has ended (a process dies with the thread that
// started it): at shutdown, or once idle for the function's idle time.
//
// Dispatch: a call goes to an idle slot, else to a new slot while the pool
// has room, else into the bounded queue, else it is refused with 503. A
// call that finds an idle warm process writes its request into that
// process's stdin itself, so the function starts working at once. Given an
// executor, the process is homed there (warm_channel.cpp): its answers are
// read there and the home writes it the next queued call; otherwise the
// slot's thread takes over under the slot's claim.
//
// Exactly once: a request is written into a fresh process, or into a kept
// one the function has shown to be warm; it is never written twice. Each
// pool learns from behaviour: after a process answers, unless the function
// is known to be warm, the slot waits up to learn_window for it to exit.
// One that exits is one-shot (and the function's next call gets a fresh
// process); one that stays makes the function warm. Every answer is
// delivered at once; while a new function is learnt, its calls wait for
// the learning slot rather than start processes. A kept process that dies
// during a call fails that call.
#include "runtime/line_protocol.hpp"
#include "runtime/runtime_impl.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace navo {
namespace in_vornak {
namespace runtime {

namespace {

bool is_identifier(const std::string& s) {
    if (s.empty()) return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!alpha(s[0])) return false;
    for (char c : s)
        if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::string cwd(4096, '\0');
    while (::getcwd(&cwd[0], cwd.size()) == nullptr) {
        if (errno != ERANGE) throw std::system_error(errno, std::generic_category(), "getcwd");
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    return cwd + "/" + path;
}

std::string join(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The host's environment, as a child started with ProcessBuilder gets it,
// with PWD naming the directory the function really starts in.
std::vector<std::string> inherited_environment(const std::string& working_directory) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "PWD=", 4) != 0) env.emplace_back(*e);
    env.push_back("PWD=" + working_directory);
    return env;
}

void set_variable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    auto same = [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; };
    env.erase(std::remove_if(env.begin(), env.end(), same), env.end());
    env.push_back(prefix + value);
}

std::string variable(const std::vector<std::string>& env, const std::string& name) {
    const std::string prefix = name + "=";
    for (const std::string& e : env)
        if (e.compare(0, prefix.size(), prefix) == 0) return e.substr(prefix.size());
    return {};
}

// The runtime's defaults, then the component's settings, then the function's.
FunctionLimits limits_for(const RuntimeOptions& options, const FunctionSettings* own,
                          const std::vector<std::string>& inherited) {
    FunctionLimits l;
    l.call_timeout = std::max(std::min(options.call_timeout, std::chrono::milliseconds(std::chrono::hours(24 * 365))),
                              std::chrono::milliseconds(1));
    l.max_processes = std::max<std::size_t>(1, options.workers_per_function);
    l.queue_limit = options.queue_limit;
    l.idle_timeout = options.idle_timeout;
    l.environment = inherited;
    for (const FunctionSettings* s : {&options.settings.component, own}) {
        if (!s) continue;
        if (s->call_timeout) l.call_timeout = *s->call_timeout;
        if (s->max_processes) l.max_processes = *s->max_processes;
        if (s->queue_length) l.queue_limit = *s->queue_length;
        if (s->max_request_bytes) l.max_request_bytes = *s->max_request_bytes;
        if (s->mode) l.mode = *s->mode;
        if (s->idle_timeout) l.idle_timeout = *s->idle_timeout;
        for (const auto& var : s->environment) set_variable(l.environment, var.first, var.second);
    }
    return l;
}

// What execve would run for a #! script, as far as it can be told ahead:
// empty when nothing is wrong (or the file is no script).
std::string interpreter_problem(const std::string& script, const std::string& working_directory,
                                const std::vector<std::string>& env) {
    std::ifstream in(script, std::ios::binary);
    char head[256] = {};  // what the kernel reads of a #! line
    in.read(head, sizeof head);
    const std::string first(head, static_cast<std::size_t>(in.gcount()));
    if (first.compare(0, 2, "#!") != 0) return {};
    std::string line = first.substr(2, first.find('\n') == std::string::npos ? std::string::npos : first.find('\n') - 2);
    auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    auto trim = [&](std::string t) {
        while (!t.empty() && is_blank(t.front())) t.erase(t.begin());
        while (!t.empty() && is_blank(t.back())) t.pop_back();
        return t;
    };
    line = trim(line);
    const std::string crlf = !line.empty() && line.back() == '\r'
                                 ? " (the #! line ends in a carriage return: convert the file to Unix line ends)"
                                 : "";
    const std::size_t cut = std::find_if(line.begin(), line.end(), is_blank) - line.begin();
    std::string interpreter = line.substr(0, cut);
    const std::string rest = trim(cut < line.size() ? line.substr(cut) : std::string());
    if (interpreter.empty()) return "the #! line of " + script + " names no interpreter; write its path after #!";
    const std::string named = interpreter;
    if (interpreter[0] != '/') interpreter = join(working_directory, interpreter);
    if (!exists(interpreter))
        return "the interpreter " + named + " named on the #! line of " + script + " does not exist" + crlf +
               "; install it, or correct the #! line";
    if (!is_executable_file(interpreter))
        return "the interpreter " + named + " named on the #! line of " + script + " is not executable: chmod +x " +
               interpreter + ", or correct the #! line";

    // `#!/usr/bin/env prog` (or `env -S prog args`): prog is looked up on PATH.
    const std::size_t slash = interpreter.rfind('/');
    if (interpreter.substr(slash + 1) != "env" || rest.empty()) return {};
    std::string program;
    if (rest.compare(0, 2, "-S") == 0) {
        std::string words = rest.substr(2);
        std::size_t at = 0;
        while (at < words.size()) {
            while (at < words.size() && is_blank(words[at])) ++at;
            std::size_t end = at;
            while (end < words.size() && !is_blank(words[end])) ++end;
            const std::string word = words.substr(at, end - at);
            at = end;
            if (word.empty() || word[0] == '-' || word.find('=') != std::string::npos) continue;
            program = word;
            break;
        }
    } else if (rest[0] != '-') {
        program = rest;  // the kernel passes the rest as one argument
    }
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) {
        const std::string path = program[0] == '/' ? program : join(working_directory, program);
        if (is_executable_file(path)) return {};
        return "the program " + program + " that the #! line of " + script + " runs through " + named + " " +
               (exists(path) ? "is not executable: chmod +x " + path : "does not exist") + crlf +
               "; install it, or correct the #! line";
    }
    std::string path_variable = variable(env, "PATH");
    const bool defaulted = path_variable.empty();
    if (defaulted) path_variable = "/bin:/usr/bin";
    std::size_t at = 0;
    for (;;) {
        const std::size_t colon = path_variable.find(':', at);
        std::string dir = path_variable.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        if (dir.empty()) dir = working_directory;
        else if (dir[0] != '/') dir = join(working_directory, dir);
        if (is_executable_file(join(dir, program))) return {};
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    return "the program '" + program + "' that the #! line of " + script + " runs through " + named +
           " is not on the function's PATH (" + path_variable + (defaulted ? ", env's default" : "") + ")" + crlf +
           "; install it, or correct the #! line or the PATH";
}

}  // namespace

// Set on a slot's thread to its runtime, so shutdown() from a callback
// neither joins nor waits for the thread it runs on.
thread_local const void* tl_slot_owner = nullptr;

ComponentRuntime::Impl::Located ComponentRuntime::Impl::locate(const std::string& function) const {
    // Names are identifiers, so the candidate is always directly inside one
    // of the component's directories. The first executable one wins; failing
    // that, the first that exists is the one its author meant.
    // Runs before every process start: one stat per candidate.
    Located found;
    if (!is_identifier(function)) return found;
    auto look = [&](const std::string& dir) {
        const std::string candidate = join(dir, function);
        struct stat st;
        if (::stat(candidate.c_str(), &st) != 0) return false;
        const bool regular = S_ISREG(st.st_mode);
        if (regular && ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
            found = {candidate, Located::Found};
            return true;
        }
        if (found.kind == Located::Missing) found = {candidate, regular ? Located::NotExecutable : Located::NotRegular};
        return false;
    };
    if (look(working_directory)) return found;
    for (const std::string& dir : search_path)
        if (look(dir)) return found;
    return found;
}

std::string ComponentRuntime::Impl::location_problem(const std::string& function, const Located& found) const {
    switch (found.kind) {
        case Located::Found:
            return {};
        case Located::NotExecutable:
            return describe(function) + ": not executable: chmod +x " + found.path;
        case Located::NotRegular:
            return describe(function) + ": " + found.path +
                   " is not a regular file; put the function's executable file there";
        case Located::Missing:
            break;
    }
    std::string where = "'" + working_directory + "'";
    for (const std::string& d : search_path) where += ", '" + d + "'";
    return describe(function) + " has no file: there is no '" + function + "' in " + where +
           "; put an executable file of that name there, or take '" + function + "' out of the component's functions";
}

std::string ComponentRuntime::Impl::interpreter_problem_of(const Pool& pool, const std::string& path) const {
    const std::string problem = interpreter_problem(path, working_directory, pool.limits.environment);
    return problem.empty() ? problem : describe(pool.function) + ": " + problem;
}

std::string ComponentRuntime::Impl::with_stderr(std::string message, const WorkerProcess& process) const {
    const std::string tail = process.stderr_tail();
    if (!tail.empty()) message += "; end of its standard error:\n" + tail;
    return message;
}

std::unique_ptr<StderrLines> ComponentRuntime::Impl::stderr_log(const std::string& function, pid_t pid) const {
    if (!options.log) return nullptr;
    const std::map<std::string, std::string> props = process_properties(function, pid);
    const LogSink& log = options.log;
    return std::make_unique<StderrLines>(
        options.stderr_limits,
        [log, props](std::string line, bool cut) {
            auto p = props;
            if (cut) p["cut"] = "true";
            log("INFO", std::move(line), std::move(p));
        },
        [log, props](std::size_t skipped) {
            auto p = props;
            p["skipped"] = std::to_string(skipped);
            log("WARN", "standard error lines skipped", std::move(p));
        });
}

// ---- the public face -------------------------------------------------------

ComponentRuntime::ComponentRuntime(std::string name, const ComponentDefinition& definition, RuntimeOptions options)
    : impl_(std::make_shared<Impl>()) {
    Impl& d = *impl_;
    d.name = std::move(name);
    d.options = std::move(options);
    if (d.name.size() > kMaxComponentName)
        throw std::invalid_argument("component name of " + std::to_string(d.name.size()) + " bytes is longer than " +
                                    std::to_string(kMaxComponentName) + " bytes");
    for (const std::string& f : definition.public_functions) {
        if (!is_identifier(f))
            throw std::invalid_argument("component '" + d.name + "': public function name '" + f +
                                        "' is not an identifier");
    }
    if (!definition.working_directory || definition.working_directory->empty())
        throw std::invalid_argument("component '" + d.name + "': a working directory is required");
    d.working_directory = absolute(*definition.working_directory);
    if (!is_directory(d.working_directory))
        throw std::invalid_argument("component '" + d.name + "': working directory '" + *definition.working_directory +
                                    "' does not exist or is not a directory");
    if (definition.vornak_path) {
        for (const std::string& entry : *definition.vornak_path) {
            if (entry.empty()) continue;
            d.search_path.push_back(entry[0] == '/' ? entry : join(d.working_directory, entry));
        }
    }
    const std::vector<std::string> inherited = inherited_environment(d.working_directory);
    for (const std::string& f : definition.public_functions) {
        auto& pool = d.pools[f];
        if (pool) continue;  // listed twice: deployed once
        pool = std::make_unique<Pool>();
        pool->function = f;
        auto own = d.options.settings.functions.find(f);
        pool->limits =
            limits_for(d.options, own == d.options.settings.functions.end() ? nullptr : &own->second, inherited);
        if (pool->limits.mode == FunctionMode::warm) pool->mode.store(Mode::Warm);
        if (pool->limits.mode == FunctionMode::one_shot) pool->mode.store(Mode::OneShot);
        if (d.options.figures) pool->figures = d.options.figures(d.name, f);
        if (!pool->figures) pool->figures = std::make_shared<metrics::FunctionFigures>(d.name, f);
        d.functions.push_back(f);
    }
}

ComponentRuntime::~ComponentRuntime() { shutdown(); }

const std::string& ComponentRuntime::name() const { return impl_->name; }

const std::vector<std::string>& ComponentRuntime::public_functions() const { return impl_->functions; }

bool ComponentRuntime::has_function(const std::string& function) const { return impl_->pools.count(function) != 0; }

const FunctionLimits* ComponentRuntime::limits(const std::string& function) const {
    auto it = impl_->pools.find(function);
    return it == impl_->pools.end() ? nullptr : &it->second->limits;
}

std::vector<std::string> ComponentRuntime::startup_problems() const {
    const Impl& d = *impl_;
    std::vector<std::string> problems;
    if (d.functions.empty())
        problems.push_back("component '" + d.name + "' lists no public functions; name at least one");
    for (const std::string& f : d.functions) {
        const Impl::Located found = d.locate(f);
        std::string problem = d.location_problem(f, found);
        if (problem.empty()) problem = d.interpreter_problem_of(*d.pools.at(f), found.path);
        if (!problem.empty()) problems.push_back(std::move(problem));
    }
    return problems;
}

metrics::FunctionFigures* ComponentRuntime::figures(const std::string& function) const {
    auto it = impl_->pools.find(function);
    return it == impl_->pools.end() ? nullptr : it->second->figures.get();
}

ComponentRuntime::CallHandle ComponentRuntime::call(const std::string& function,
                                                    std::vector<boost::shared_ptr<dzArray>> args, int result_count,
                                                    CallCallback done, boost::asio::any_io_executor io) {
    auto job = std::make_unique<Job>();
    job->id = impl_->next_job.fetch_add(1, std::memory_order_relaxed);
    // Its caller reads arrays, whichever way the answer was read.
    if (done)
        job->done = [done = std::move(done)](CallResult result) {
            if (result.text) {
                result.results = result_arrays(*result.text);
                result.text.reset();
            }
            done(std::move(result));
        };
    job->io = std::move(io);
    CallHandle handle;
    handle.impl_ = impl_;
    handle.function_ = function;
    handle.id_ = job->id;
    impl_->call(function, std::move(args), result_count, std::move(job));
    return handle;
}

ComponentRuntime::CallHandle ComponentRuntime::call_passing(const std::string& function, boost::string_view args_json,
                                                            int result_count, CallCallback done,
                                                            boost::asio::any_io_executor io) {
    auto job = std::make_unique<Job>();
    job->id = impl_->next_job.fetch_add(1, std::memory_order_relaxed);
    job->done = std::move(done);
    job->io = std::move(io);
    CallHandle handle;
    handle.impl_ = impl_;
    handle.function_ = function;
    handle.id_ = job->id;
    auto it = impl_->pools.find(function);
    if (it == impl_->pools.end()) {
        deliver(job->done, failure(404, kIdUnknown,
                                   "component '" + impl_->name + "' has no public function '" + function + "'"));
        return handle;
    }
    job->request = request_line(function, args_json, result_count);
    impl_->dispatch(*it->second, std::move(job));
    return handle;
}

void ComponentRuntime::CallHandle::cancel() const {
    if (auto impl = impl_.lock()) impl->cancel(function_, id_);
}

void ComponentRuntime::stop_accepting() {
    impl_->server_stopping.store(true);
    std::vector<std::unique_ptr<Job>> refused;
    for (auto& entry : impl_->pools) {
        Pool& pool = *entry.second;
        std::lock_guard<PoolMutex> lock(pool.mutex);
        pool.stopped = true;
        for (auto& job : pool.queue) refused.push_back(std::move(job));
        pool.queue.clear();
        pool.queue_changed();
    }
    for (auto& job : refused)
        deliver(job->done, failure(503, kIdStopped, impl_->stopped_text()));
}

void ComponentRuntime::shutdown() { impl_->shutdown(); }

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
