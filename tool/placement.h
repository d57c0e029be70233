// Where the start puts what it made: the sockets and the PID file are
// made under temporary names beside their paths, and moved over the paths
// only once the daemon serves, so that a start that fails at any step
// leaves a daemon that serves at those paths, and its PID file, as they
// were.
#pragma once

#include "failure.h"
#include "listeners.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace srs_tool {

class Placement {
  public:
    Placement(std::vector<Listener> &listeners, std::optional<std::string_view> pid_file)
        : listeners_(listeners), pid_path_(pid_file.value_or("")), has_pid_file_(pid_file) {}
    Placement(const Placement &) = delete;
    Placement &operator=(const Placement &) = delete;

    // Makes the PID file under a temporary name beside its path.
    std::optional<Failure> make_pid_file();

    // Once the daemon (process `pid`) serves: writes its id into the PID
    // file, then moves the sockets (noting a live one taken over) and the
    // PID file to their paths. What stood at a path is kept under a backup
    // name until every move has succeeded; a failure half way puts
    // everything back.
    std::optional<Failure> commit(pid_t pid);
    // Puts back what commit() moved.
    void undo();
    // Every move has held: the backups go, and a takeover is said on
    // standard error and in the log (the other daemon still runs but
    // serves nobody at this path now).
    void settle();
    // A start that failed: the temporary PID file goes.
    void discard();
    // In the daemon process, which never writes the PID file.
    void close_pid_file();
    // At the daemon's end: the PID file goes only while it is this
    // daemon's (one that took the path over has written its own there).
    void remove_pid_file() const;

  private:
    struct Move {
        std::string from, to, backup; // backup empty: nothing stood at `to`
    };
    bool move(const std::string &from, const std::string &to);

    std::vector<Listener> &listeners_;
    std::string pid_path_;
    bool has_pid_file_;
    int pid_fd_ = -1;
    std::string pid_temporary_; // the PID file, until the start succeeds
    dev_t pid_device_ = 0;      // the file this daemon wrote as its PID file
    ino_t pid_inode_ = 0;
    std::vector<Move> moved_;
};

} // namespace srs_tool
