// Moving what the start made to its paths.
#include "placement.h"

#include "log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace srs_tool {

std::optional<Failure> Placement::make_pid_file() {
    if (!has_pid_file_) return std::nullopt;
    std::string name = pid_path_ + ".XXXXXX";
    // The suffix sits beside pid_path_ in the same directory, so the later rename stays on one
    // filesystem. O_CLOEXEC keeps the descriptor out of programs the process executes.
    pid_fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (pid_fd_ < 0)
        return system_failure("ERROR: Could not write pid file\n", "'" + pid_path_ + "'");
    pid_temporary_ = name;
    // mkostemp creates the file with mode 0600, which is widened here so that others can read the
    // PID.
    fchmod(pid_fd_, 0644);
    struct stat st {};
    // rename keeps the inode, so these let remove_pid_file recognise this file at pid_path_ later.
    // If fstat fails, both stay 0.
    if (fstat(pid_fd_, &st) == 0) {
        pid_device_ = st.st_dev;
        pid_inode_ = st.st_ino;
    }
    return std::nullopt;
}

void Placement::undo() {
    // Undone newest first. With a backup, the old file is renamed back over `to`. Without one, the
    // moved file returns to its temporary name. Errors are ignored.
    for (auto m = moved_.rbegin(); m != moved_.rend(); ++m) {
        if (!m->backup.empty())
            rename(m->backup.c_str(), m->to.c_str());
        else
            rename(m->to.c_str(), m->from.c_str());
    }
    moved_.clear();
}

bool Placement::move(const std::string &from, const std::string &to) {
    Move m{from, to, {}};
    struct stat st {};
    // lstat, so a symbolic link at `to` is itself kept. The backup is a hard link, so `to` exists
    // throughout until rename replaces it in one step.
    if (lstat(to.c_str(), &st) == 0) {
        m.backup = to + ".srs-old-" + random_hex();
        if (link(to.c_str(), m.backup.c_str()) != 0) m.backup.clear();
    }
    if (rename(from.c_str(), to.c_str()) != 0) {
        // Saved because unlink may overwrite errno, so the caller still sees rename's error.
        const int error = errno;
        if (!m.backup.empty()) unlink(m.backup.c_str());
        errno = error;
        return false;
    }
    // Only moves that succeeded are recorded, so undo touches nothing else.
    moved_.push_back(std::move(m));
    return true;
}

std::optional<Failure> Placement::commit(pid_t pid) {
    // For pid 4321 the text is "4321\n", 5 bytes. Anything shorter written is a failure. The
    // descriptor is closed either way.
    if (pid_fd_ >= 0) {
        const std::string text = std::to_string(pid) + "\n";
        const bool written =
            write(pid_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(pid_fd_);
        pid_fd_ = -1;
        if (!written) return system_failure("ERROR: Could not write pid file\n", quoted(pid_path_));
    }
    // What can be checked is checked before anything moves.
    for (const Listener &l : listeners_)
        if (!l.temporary.empty())
            if (auto refused = replaceable(l.path)) return refused;
    struct stat st {};
    // A directory at the PID path is refused before any socket moves, so nothing needs undoing.
    if (!pid_temporary_.empty() && lstat(pid_path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return system_failure("ERROR: Could not write pid file\n", quoted(pid_path_));
    }
    for (Listener &l : listeners_) {
        if (l.temporary.empty()) continue;
        // Looked up before the socket is replaced, while the old listener is still reachable
        // there.
        const std::optional<pid_t> previous = listening_at(l.path);
        if (!move(l.temporary, l.path)) {
            const auto failed = system_failure(bind_failed, quoted(l.path));
            undo();
            return failed;
        }
        // A takeover is noted only when the previous listener is another process.
        if (previous && *previous != pid) l.taken_from = *previous;
    }
    // The PID file moves last. If it fails, undo also puts back the sockets already moved.
    if (!pid_temporary_.empty() && !move(pid_temporary_, pid_path_)) {
        const auto failed = system_failure("ERROR: Could not write pid file\n", quoted(pid_path_));
        undo();
        return failed;
    }
    return std::nullopt;
}

void Placement::settle() {
    // Backups go only now that every move has held. Clearing moved_ makes a later undo do nothing.
    for (const Move &m : moved_)
        if (!m.backup.empty()) unlink(m.backup.c_str());
    moved_.clear();
    pid_temporary_.clear();
    for (Listener &l : listeners_) {
        l.temporary.clear();
        if (l.taken_from == 0) continue;
        std::fprintf(stderr,
                     "srs: took over the socket '%s' from process %ld, which still runs but "
                     "is no longer reached there\n",
                     l.path.c_str(), static_cast<long>(l.taken_from));
        log().write(Severity::warning,
                    "took over the socket '%s' from process %ld, which still runs but is no "
                    "longer reached there",
                    l.path.c_str(), static_cast<long>(l.taken_from));
    }
}

void Placement::discard() {
    close_pid_file();
    // After settle, pid_temporary_ is empty, so the moved PID file is never unlinked here.
    if (!pid_temporary_.empty()) unlink(pid_temporary_.c_str());
    pid_temporary_.clear();
}

void Placement::close_pid_file() {
    if (pid_fd_ >= 0) close(pid_fd_);
    pid_fd_ = -1;
}

void Placement::remove_pid_file() const {
    if (!has_pid_file_) return;
    struct stat st {};
    // Removed only when device and inode still match the file made by make_pid_file. A file that
    // another daemon placed at the path is left alone. A missing file is passed over silently.
    if (lstat(pid_path_.c_str(), &st) == 0 && st.st_dev == pid_device_ && st.st_ino == pid_inode_ &&
        unlink(pid_path_.c_str()) != 0)
        log().write(Severity::err, "could not remove the pid file '%s': %s", pid_path_.c_str(),
                    std::strerror(errno));
}

} // namespace srs_tool
