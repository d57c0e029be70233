// Starting a program as a child process, for the tests and the benchmarks:
// one place that turns an argument list and the choice of where the
// standard streams go into a posix_spawn call.
//
// Named spawner.h, not spawn.h: the benchmarks have tests/ on their include
// path, where a spawn.h would hide the system's <spawn.h>.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char **environ;

namespace spawner {

// Where one of the child's standard streams goes: kept as this process has
// it, /dev/null, or a descriptor of this process (dup2'ed onto it; the
// caller still owns and closes the descriptor).
struct Stream {
    enum class Kind { inherit, null, fd };
    Kind kind = Kind::inherit;
    int fd = -1;

    static Stream inherited() { return {}; }
    static Stream dev_null() { return {Kind::null, -1}; }
    static Stream to(int fd) { return {Kind::fd, fd}; }
};

struct Options {
    Stream in = Stream::inherited();
    Stream out = Stream::inherited();
    Stream err = Stream::inherited();
    // Look argv[0] up in PATH (posix_spawnp) when it has no slash; otherwise
    // it is taken as a path as it is.
    bool search_path = false;
};

// Starts argv[0] with the arguments `argv` and this process's environment.
// Returns the child's process id, or -1 when it could not be started (with
// search_path, a program missing from PATH is such a failure).
inline pid_t spawn(const std::vector<std::string> &argv, const Options &options = {}) {
    if (argv.empty()) return -1;
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    // posix_spawn takes char *const[] for C's sake and does not write to it.
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    const std::pair<const Stream &, int> streams[] = {
        {options.in, 0}, {options.out, 1}, {options.err, 2}};
    for (const auto &[stream, target] : streams) {
        switch (stream.kind) {
        case Stream::Kind::inherit:
            break;
        case Stream::Kind::null:
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                             target == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stream::Kind::fd:
            posix_spawn_file_actions_adddup2(&actions, stream.fd, target);
            break;
        }
    }
    pid_t pid = -1;
    const int failed =
        options.search_path
            ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
            : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed != 0 ? -1 : pid;
}

} // namespace spawner
