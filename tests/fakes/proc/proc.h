// A child program whose standard error is collected line by line (stdin
// and stdout are /dev/null): the server processes of the black-box tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orim::fakes {

class LineProc {
 public:
  // argv[0] is the program's path; env is the whole environment.
  LineProc(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  // Kills the program when it still runs.
  ~LineProc();
  LineProc(const LineProc&) = delete;
  LineProc& operator=(const LineProc&) = delete;

  // Waits until a line contains `part`, or the output ends; true when seen.
  bool WaitFor(const std::string& part, std::chrono::seconds limit = std::chrono::seconds(60));
  bool Has(const std::string& part);
  std::vector<std::string> Lines();
  void Signal(int sig);
  // The exit code (128 + the signal's number for a signal), once it ended.
  int Wait();
  // Waits up to `limit` for the program to end; true when it has (Wait then
  // returns at once). The program is left running when it has not.
  bool EndsWithin(std::chrono::milliseconds limit);
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int code_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace orim::fakes
