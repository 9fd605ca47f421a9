/*
 * Starts a child on a new pseudo-terminal with standard error on a separate pipe, and gathers both
 * streams in memory while a test waits on them. Reading happens only inside pump, which the
 * waiting methods call in a loop, so output gathers only while one of them runs. The wait for exit
 * reaps the child and sets exited_, which keeps later calls and the destructor from waiting on
 * that pid again.
 */
#include "tests/support/pty_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace tallyglass::testing {

PtyProcess::PtyProcess(const ProcessSpec& spec) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The pointers borrow from env, so they are taken once that vector is complete; growing it
  // afterwards could move the strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const CallFilter filter(spec.failing_calls);
  winsize size{.ws_row = 60, .ws_col = 120, .ws_xpixel = 0, .ws_ypixel = 0};
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    // Exit statuses tell the setup failures apart: 126 for the directory, 125 for the filter, 127
    // for the exec. The filter goes in after dup2 and chdir, so those two run without it.
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(126);
    if (!filter.install()) ::_exit(125);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  // With the parent's write end closed, end of file arrives here once the last process holding the
  // other end is gone.
  err_fd_ = err_pipe[0];
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyProcess::~PtyProcess() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void PtyProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool PtyProcess::wait_input_taken(std::chrono::milliseconds timeout) {
  // The input queue is the terminal side's: it is looked at through a descriptor of that side,
  // opened without making it the test's controlling terminal.
  const char* name = ::ptsname(master_);
  if (name == nullptr) return false;
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool taken = false;
  for (;;) {
    int queued = 0;
    if (::ioctl(slave, FIONREAD, &queued) != 0) break;
    if (queued == 0) {
      taken = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (!pump(std::chrono::milliseconds(1))) break;  // keeps the child's output flowing meanwhile
  }
  ::close(slave);
  return taken;
}

void PtyProcess::signal(int sig) { ::kill(pid_, sig); }

bool PtyProcess::pump(std::chrono::milliseconds timeout) {
  // poll skips an entry whose descriptor is -1, so a closed stream cannot wake it again and again.
  pollfd fds[2] = {{master_open_ ? master_ : -1, POLLIN, 0}, {err_open_ ? err_fd_ : -1, POLLIN, 0}};
  if (!master_open_ && !err_open_) return false;
  int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
  // True means a stream is still open, not that bytes arrived: a timeout or an interrupted poll
  // lands here too.
  if (ready <= 0) return true;
  std::string* sinks[2] = {&out_, &err_};
  bool* open[2] = {&master_open_, &err_open_};
  for (int i = 0; i < 2; ++i) {
    // A hang-up is read as well, because bytes may still be queued before the end.
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[65536];
    ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      // EIO on the master: every process has closed the terminal. The
      // descriptor stays open so that the terminal's modes can still be read.
      *open[i] = false;
    }
  }
  return true;
}

bool PtyProcess::wait_for(const std::function<bool(const std::string&, const std::string&)>& done,
                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(out_, err_)) {
    // The cast drops fractions, so with 0.6 ms left this gives 0 and the wait ends.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!pump(std::min(left, std::chrono::milliseconds(100)))) return done(out_, err_);
  }
  return true;
}

// The search covers everything kept since the last clear_output, so text that came earlier matches
// at once.
bool PtyProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for([&](const std::string& out, const std::string&) { return out.find(text) != std::string::npos; },
                  timeout);
}

int PtyProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int wstatus = 0;
    pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // A child ended by SIGTERM gives status -1 and term_signal_ 15; one that exits with 3 gives
      // 3 and 0.
      status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      term_signal_ = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
      status_ = -1;
      break;
    }
    // Reading while waiting keeps a child with much output from blocking on a full pipe or
    // terminal and never exiting.
    pump(std::chrono::milliseconds(20));
  }
  // Collect what the child wrote just before it ended.
  while (master_open_ || err_open_) {
    if (!pump(std::chrono::milliseconds(50))) break;
    // A descendant may hold the terminal or pipe open, so end of file may never come; the drain
    // stops once nothing is ready right now.
    pollfd probe[2] = {{master_open_ ? master_ : -1, POLLIN, 0}, {err_open_ ? err_fd_ : -1, POLLIN, 0}};
    if (::poll(probe, 2, 0) <= 0) break;
  }
  return status_;
}

termios PtyProcess::modes() const {
  termios t{};
  ::tcgetattr(master_, &t);
  return t;
}

}  // namespace tallyglass::testing
