// Running a program as a user does: argument list, working directory,
// environment changes; standard output, standard error and the exit status
// come back.
#pragma once
#include <map>
#include <string>
#include <vector>

struct RunResult {
    int exit_code = -1;  // 0..255, or -1 when the program did not exit normally
    long max_rss_kib = 0;  // the program's peak resident memory
    std::string out, err;
};

struct RunOptions {
    std::string cwd;                             // empty: the current directory
    std::map<std::string, std::string> set_env;  // variables to set
    std::vector<std::string> unset_env;          // variables to remove
    std::string input;                           // fed to standard input (closed after it)
    bool err_on_terminal = false;                // standard error is a terminal (a pty)
    // Runs as an unprivileged user (nobody) when the tests run as root, so
    // that permissions hold; as the current user otherwise.
    bool unprivileged = false;
};

// Whether this machine can give a child a pseudo-terminal (some containers cannot).
bool terminal_available();

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});
