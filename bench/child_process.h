// The benchmarks' helper processes: this same program started again with a
// mode flag (posix_spawn of /proc/self/exe), talked to in lines over its
// standard input and output. A child runs while its standard input stays
// open and ends when it closes; it is also killed when the benchmark dies
// (Parent_watch), so that no helper outlives a run, whatever way it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

using Deadline = std::chrono::steady_clock::time_point;

class Child_process {
public:
    Child_process() = default;
    // Ends the child as finish() does, with ten seconds to end by itself.
    ~Child_process();
    Child_process(const Child_process&) = delete;
    Child_process& operator=(const Child_process&) = delete;

    // Starts this program with `args` (argv[1] on). False when it could not.
    bool start(const std::vector<std::string>& args);
    bool started() const { return pid_ > 0; }

    // One line to the child's standard input; false when it is gone.
    bool send_line(const std::string& line);
    // The child's next line of output, without its newline: false when the
    // deadline passed or the child closed its output first.
    bool read_line(std::string* line, Deadline deadline);
    // The child's next line that is `key` alone or `key`, a space and the
    // rest, which `line` receives. Other lines are skipped, but a line
    // "FAILED ..." ends the wait: false, with that line in `line` (empty
    // when the deadline passed or the output ended).
    bool read_keyed(const char* key, std::string* line, Deadline deadline);

    // Closes the child's input: it ends once it has seen that.
    void close_input();
    // Closes the child's input, lets it end until `deadline`, then kills
    // it; always reaps it. The exit status as waitpid gives it, or -1 when
    // there was no child.
    int finish(Deadline deadline);

private:
    pid_t pid_ = -1;
    int in_fd_ = -1;   // the child's standard input
    int out_fd_ = -1;  // the child's standard output
    std::string pending_;
};

// The child's side: standard input as lines from the benchmark. Made first
// thing in a child's mode: from then on the child is killed when the
// benchmark's process ends.
class Parent_watch {
public:
    Parent_watch();
    // The next line (without its newline): false at the end of the input,
    // when the benchmark closed it or is gone.
    bool read_line(std::string* line);
    // Returns once the input has ended.
    void wait_end();

private:
    std::string pending_;
};

// A line to standard output, flushed at once: what the benchmark reads.
void report_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bench
