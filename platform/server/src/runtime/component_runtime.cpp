// Worker pools of a component's functions.
//
// Each public function has a pool of at most workers_per_function slots.
// A slot is a thread that owns at most one child process at a time and
// serves one call at a time; while idle it keeps polling its process, so
// stderr is drained and an exit is noticed and reaped at once. Slot threads
// also start the processes, and live until the runtime shuts down, after
// their process has ended: a process dies with the thread that started it.
//
// Dispatch: a call goes to an idle slot, else to a new slot while the pool
// has room, else into the bounded queue, else it is refused with 503. A
// call that finds an idle warm process writes its request into that
// process's stdin itself, so the function starts working at once; given an
// executor it also reads the answer there (the slot lends its process),
// otherwise the slot's thread takes over under the slot's claim.
//
// Exactly once: a request is written into a fresh process, or into a kept
// one the function has shown to be warm; it is never written twice. Each
// pool learns from behaviour: after a process answers, unless the function
// is known to be warm, the slot waits up to learn_window for it to exit.
// One that exits is one-shot (and the function's next call gets a fresh
// process); one that stays makes the function warm. The first answer of a
// function is delivered only once this is settled, later ones at once. A
// kept process that dies during a call fails that call.
#include "runtime/runtime_impl.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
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

}  // namespace

// Set on a slot's thread to its runtime, so shutdown() from a callback
// neither joins nor waits for the thread it runs on.
thread_local const void* tl_slot_owner = nullptr;

std::string ComponentRuntime::Impl::resolve(const std::string& function) const {
    // Names are identifiers, so the candidate is always directly inside one
    // of the component's directories.
    if (!is_identifier(function)) return {};
    std::string candidate = join(working_directory, function);
    if (is_executable_file(candidate)) return candidate;
    for (const std::string& dir : search_path) {
        candidate = join(dir, function);
        if (is_executable_file(candidate)) return candidate;
    }
    return {};
}

std::string ComponentRuntime::Impl::with_stderr(std::string message, const WorkerProcess& process) const {
    const std::string tail = process.stderr_tail();
    if (!tail.empty()) message += "; end of its standard error:\n" + tail;
    return message;
}

std::unique_ptr<StderrLines> ComponentRuntime::Impl::stderr_log(const std::string& function, pid_t pid) const {
    if (!options.log) return nullptr;
    std::map<std::string, std::string> props{{"component", name}, {"function", function}, {"pid", std::to_string(pid)}};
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
    for (const std::string& f : definition.public_functions) {
        auto& pool = d.pools[f];
        if (pool) continue;  // listed twice: deployed once
        pool = std::make_unique<Pool>();
        pool->function = f;
        if (d.options.figures) pool->figures = d.options.figures(d.name, f);
        if (!pool->figures) pool->figures = std::make_shared<metrics::FunctionFigures>(d.name, f);
        d.functions.push_back(f);
    }
    d.environment = inherited_environment(d.working_directory);
}

ComponentRuntime::~ComponentRuntime() { shutdown(); }

const std::string& ComponentRuntime::name() const { return impl_->name; }

const std::vector<std::string>& ComponentRuntime::public_functions() const { return impl_->functions; }

bool ComponentRuntime::has_function(const std::string& function) const { return impl_->pools.count(function) != 0; }

metrics::FunctionFigures* ComponentRuntime::figures(const std::string& function) const {
    auto it = impl_->pools.find(function);
    return it == impl_->pools.end() ? nullptr : it->second->figures.get();
}

ComponentRuntime::CallHandle ComponentRuntime::call(const std::string& function,
                                                    std::vector<boost::shared_ptr<dzArray>> args, int result_count,
                                                    CallCallback done, boost::asio::any_io_executor io) {
    auto job = std::make_unique<Job>();
    job->id = impl_->next_job.fetch_add(1, std::memory_order_relaxed);
    job->done = std::move(done);
    job->io = std::move(io);
    CallHandle handle;
    handle.impl_ = impl_;
    handle.function_ = function;
    handle.id_ = job->id;
    impl_->call(function, std::move(args), result_count, std::move(job));
    return handle;
}

void ComponentRuntime::CallHandle::cancel() const {
    if (auto impl = impl_.lock()) impl->cancel(function_, id_);
}

void ComponentRuntime::stop_accepting() {
    std::vector<std::unique_ptr<Job>> refused;
    for (auto& entry : impl_->pools) {
        Pool& pool = *entry.second;
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.stopped = true;
        for (auto& job : pool.queue) refused.push_back(std::move(job));
        pool.queue.clear();
        pool.queue_changed();
    }
    for (auto& job : refused)
        deliver(job->done, failure(503, kIdStopped, "the server is stopping; the call had not started"));
}

void ComponentRuntime::shutdown() { impl_->shutdown(); }

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
