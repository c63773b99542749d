// The built console program as a black box: started with a whole
// environment of the test's choosing, its standard input a pipe or a
// pseudo-terminal, its standard output and error collected apart.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orim::cli::testing {

// The console program, and the same program with the end-to-end override
// policy (the account service's address may point at a local fake).
std::string Program();
std::string ProgramE2E();

struct ProgramOptions {
  std::vector<std::string> env;  // the whole environment
  bool tty = false;              // standard input is a pseudo-terminal
  uid_t uid = 0;                 // run as this user when not 0
};

class Child {
 public:
  Child(const std::vector<std::string>& argv, const ProgramOptions& o);
  ~Child();  // kills the program when it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes to standard input (through the terminal when tty).
  void Write(const std::string& data);
  // Closes standard input (a pipe only).
  void CloseInput();
  // Waits until standard output (or error) holds `part`; false when the
  // program ended first or after a minute.
  bool WaitOut(const std::string& part);
  bool WaitErr(const std::string& part);
  std::string Out();
  std::string Err();
  void Signal(int sig);
  // The exit code (128 + signal), once the program and its output ended.
  int Wait();
  // The terminal's slave side (tty only), for its settings.
  int Terminal() const { return slave_; }
  pid_t Pid() const { return pid_; }

 private:
  bool WaitText(const std::string& part, bool err);
  void Read();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1, slave_ = -1;
  int code_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string outbuf_, errbuf_;
  bool ended_ = false;
};

struct Ran {
  int code = -1;
  std::string out, err;
};
// Runs the program to its end with `input` on a standard input pipe.
Ran RunProgram(const std::vector<std::string>& argv, const ProgramOptions& o, const std::string& input = "");

}  // namespace orim::cli::testing
