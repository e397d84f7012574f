/*
 * Starts a child process with chosen arguments, environment, directory and user, feeds its
 * standard input, gathers both output streams until they end, and then reaps it. Both outputs are
 * polled together, so a child that fills one pipe is not stalled while the parent waits on the
 * other. For a terminal run, the master end of a pty takes the place of the error pipe's read end,
 * so the same loop serves both cases.
 */
#include "tests/support/run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace {

// A pseudo-terminal: the master end, and the slave's name in *slave.
int open_terminal(std::string* slave) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pty");
    *slave = ptsname(master);
    return master;
}

// Does a single read, which poll has announced. End of file (0) and an error (-1) both end the
// stream: on Linux a pty master fails with EIO once the slave's last holder has closed it.
void drain(int fd, std::string* into, bool* open) {
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        into->append(buf, static_cast<size_t>(n));
    else
        *open = false;
}

}  // namespace

bool terminal_available() {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return false;
    bool ok = grantpt(master) == 0 && unlockpt(master) == 0 && ptsname(master) != nullptr;
    close(master);
    return ok;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
    std::string slave;
    if (options.err_on_terminal) {
        close(err_pipe[1]);
        // -1 marks that the parent holds no write end; the child opens the slave by name after the
        // fork.
        err_pipe[1] = -1;
        close(err_pipe[0]);
        err_pipe[0] = open_terminal(&slave);
    }
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (options.err_on_terminal) {
            // As leader of a new session without a controlling terminal, the child can get the
            // slave as one by opening it.
            setsid();
            err_pipe[1] = open(slave.c_str(), O_RDWR);
            if (err_pipe[1] < 0) _exit(127);
        }
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // A write end of in_pipe left open here would keep the program from ever seeing the end of
        // its input.
        close(in_pipe[0]);
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        // Groups go first and the user last, because after setuid the process may no longer change
        // its groups.
        if (options.unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(127);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
        for (const auto& [name, value] : options.set_env) setenv(name.c_str(), value.c_str(), 1);
        for (const auto& name : options.unset_env) unsetenv(name.c_str());
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // There is no PATH search, and a relative path is resolved after the chdir above. A failed
        // exec ends in 127, just like a program that itself exits with 127.
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    // While the parent held a write end, its own reads could never reach the end of the output.
    close(out_pipe[1]);
    if (err_pipe[1] >= 0) close(err_pipe[1]);
    // Small inputs only: the whole input fits the pipe before the output is read.
    if (!options.input.empty() && write(in_pipe[1], options.input.data(), options.input.size()) < 0)
        throw std::runtime_error("write to the child failed");
    close(in_pipe[1]);
    RunResult result;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) drain(out_pipe[0], &result.out, &out_open);
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) drain(err_pipe[0], &result.err, &err_open);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    rusage usage{};
    // Reaps the child and takes its resource usage in one call. An exit with 3 gives 3; death by a
    // signal gives -1.
    wait4(pid, &status, 0, &usage);
    result.max_rss_kib = usage.ru_maxrss;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
