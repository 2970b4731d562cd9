// File transfer between two devices, each in a network namespace of its own,
// joined by a virtual cable: one large file, then many small ones. For each it
// prints the throughput, the CPU seconds and the peak memory of both devices, and
// beside it the throughput of curl fetching the same bytes from the sender's
// "/download/v1" as a reference.
//
//   bench_transfer [--big BYTES] [--small COUNT] [--small-size BYTES] [--runs N]
//
// Defaults: one file of 1 GiB and 2000 files of 4 KiB, each case and its curl
// reference measured twice, in both orders, the faster run shown (a shared
// machine's first touch of fresh memory and other load make single runs noisy).
// Needs root, ip and curl; exits with 77 (skipped) without them.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices.h"
#include "foundation/json.h"
#include "transfer_files.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const std::string kSenderAddress = "10.200.0.1";
const std::string kReceiverAddress = "10.200.0.2";
constexpr int kSkipped = 77;

struct options {
  std::uint64_t big = 1ull << 30;
  std::uint64_t small_count = 2000;
  std::uint64_t small_size = 4096;
  std::uint64_t runs = 2;
};

bool parse(int argc, char** argv, options& out) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::uint64_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (name == "--big") {
      out.big = value;
    } else if (name == "--small") {
      out.small_count = value;
    } else if (name == "--small-size") {
      out.small_size = value;
    } else if (name == "--runs" && value > 0) {
      out.runs = value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

// The process running in the namespace: the device and nothing else.
int process_in(const std::string& netns) { return std::atoi(output_of("ip netns pids " + netns).c_str()); }

double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // user and system time
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Peak resident memory since the last reset, in MiB.
double peak_mib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void reset_peak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Waits until every file stands complete where the receiver puts it.
bool all_arrived(const std::vector<std::string>& paths, const std::vector<e2e::offered_file>& files) {
  const auto deadline = clock_type::now() + std::chrono::minutes(10);
  for (size_t i = 0; i < paths.size();) {
    std::error_code ec;
    if (fs::is_regular_file(paths[i], ec) && fs::file_size(paths[i], ec) == files[i].size) {
      ++i;
      continue;
    }
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct side_usage {
  double sender_cpu = 0, receiver_cpu = 0, sender_peak = 0, receiver_peak = 0;
};

struct result {
  std::string label;
  std::uint64_t bytes = 0, files = 0;
  double seconds = 0;
  bool measured_sides = false;
  side_usage usage;
};

void print(const result& r) {
  char line[256];
  const double mbps = r.seconds > 0 ? static_cast<double>(r.bytes) / r.seconds / 1e6 : 0;
  const double fps = r.seconds > 0 ? static_cast<double>(r.files) / r.seconds : 0;
  std::snprintf(line, sizeof line, "%-28s %12llu %6llu %8.3f %9.1f %9.1f", r.label.c_str(),
                static_cast<unsigned long long>(r.bytes), static_cast<unsigned long long>(r.files), r.seconds, mbps,
                fps);
  std::cout << line;
  if (r.measured_sides) {
    std::snprintf(line, sizeof line, " %10.2f %10.2f %13.1f %13.1f", r.usage.sender_cpu, r.usage.receiver_cpu,
                  r.usage.sender_peak, r.usage.receiver_peak);
    std::cout << line;
  }
  std::cout << std::endl;
}

class bench {
 public:
  bench(const std::string& root, e2e::NamespacePair& pair)
      : root_(root), pair_(pair), sender_(pair.a(), root + "/sender"), receiver_(pair.b(), root + "/receiver") {}

  bool start() {
    // The devices' diagnostics on standard error would bury the results.
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDERR_FILENO);
    close(null);
    const bool started = !sender_.start().empty() && !receiver_.start().empty();
    dup2(saved, STDERR_FILENO);
    close(saved);
    if (!started) return false;
    sender_pid_ = process_in(pair_.a());
    receiver_pid_ = process_in(pair_.b());
    return sender_pid_ > 0 && receiver_pid_ > 0;
  }

  // Offers the files and waits until all have arrived; false when they did not.
  bool transfer(const std::string& label, std::vector<e2e::offered_file>& files, std::string& upload_used,
                result& out) {
    const std::string upload = e2e::upload_id(label + " " + std::to_string(++transfers_));
    if (!e2e::store_upload(sender_, receiver_.id(), upload, files)) return false;
    std::vector<std::string> paths;
    for (const auto& file : files) paths.push_back(receiver_.home() + "/Documents/" + file.name);
    sync();
    reset_peak(sender_pid_);
    reset_peak(receiver_pid_);
    const double sender_cpu = cpu_seconds(sender_pid_), receiver_cpu = cpu_seconds(receiver_pid_);
    const auto start = clock_type::now();
    e2e::send_offers(sender_, receiver_.id(), kReceiverAddress, upload, files);
    if (!all_arrived(paths, files)) return false;
    out.seconds = seconds_since(start);
    out.measured_sides = true;
    out.usage = {cpu_seconds(sender_pid_) - sender_cpu, cpu_seconds(receiver_pid_) - receiver_cpu,
                 peak_mib(sender_pid_), peak_mib(receiver_pid_)};
    out.label = label;
    for (const auto& file : files) {
      out.bytes += file.size;
      ++out.files;
    }
    upload_used = upload;
    const bool same = same_bytes(files, paths);
    // The next run must fetch them again, not find them in place.
    fs::remove_all(receiver_.home() + "/Documents");
    return same;
  }

  // curl in the receiver's namespace fetches the same files of the sender's upload,
  // one request after the other in one process.
  bool curl_reference(const std::string& label, const std::vector<e2e::offered_file>& files,
                      const std::string& upload, result& out) {
    const std::string folder = root_ + "/curl-" + std::to_string(++curl_runs_);
    fs::create_directories(folder);
    const std::string config = folder + ".conf";
    {
      std::ofstream conf(config);
      for (size_t i = 0; i < files.size(); ++i) {
        const std::string body = quorlin::json::dump(
            quorlin::Json{{"chat_id", upload}, {"file_id", files[i].id}, {"offset", "0"}});
        if (i > 0) conf << "next\n";
        conf << "url = \"https://" << kSenderAddress << ":45001/download/v1\"\n"
             << "insecure\nsilent\nfail\n"
             << "header = \"Content-Type: text/plain\"\n"
             << "data = \"" << escaped(body) << "\"\n"
             << "output = \"" << folder << "/" << i << "\"\n";
      }
    }
    sync();
    const auto start = clock_type::now();
    const int status = e2e::run_command("ip netns exec " + pair_.b() + " curl -K " + config);
    out.seconds = seconds_since(start);
    out.label = label;
    for (size_t i = 0; i < files.size(); ++i) {
      std::error_code ec;
      out.bytes += fs::file_size(folder + "/" + std::to_string(i), ec);
      ++out.files;
    }
    fs::remove_all(folder);
    return status == 0;
  }

  void stop() {
    sender_.stop();
    receiver_.stop();
  }

  const std::string& sender_home() const { return sender_.home(); }

 private:
  static std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  }

  static bool same_bytes(const std::vector<e2e::offered_file>& files, const std::vector<std::string>& paths) {
    for (size_t i = 0; i < files.size(); ++i) {
      if (e2e::run_command("cmp -s '" + files[i].path + "' '" + paths[i] + "'") != 0) {
        std::cerr << "received file differs: " << paths[i] << std::endl;
        return false;
      }
    }
    return true;
  }

  std::string root_;
  e2e::NamespacePair& pair_;
  e2e::Device sender_, receiver_;
  int sender_pid_ = 0, receiver_pid_ = 0;
  int curl_runs_ = 0;
  int transfers_ = 0;
};

int run(const options& opts) {
  std::string root = "/tmp/quorlin-bench-XXXXXX";
  if (!mkdtemp(root.data())) return 2;
  setenv("QUORLIN_TEST_ROOT", root.c_str(), 1);
  int status = 1;
  {
    e2e::NamespacePair pair;
    if (!pair.up()) {
      std::cerr << "could not make the namespaces" << std::endl;
      fs::remove_all(root);
      return 1;
    }
    bench b(root, pair);
    if (!b.start()) {
      std::cerr << "the devices did not start" << std::endl;
    } else {
      std::vector<e2e::offered_file> big = {
          {"bench/one.bin", b.sender_home() + "/outbox/one.bin", opts.big, ""}};
      std::vector<e2e::offered_file> small;
      for (std::uint64_t i = 0; i < opts.small_count; ++i) {
        const std::string name = "bench/small/f" + std::to_string(i) + ".bin";
        small.push_back({name, b.sender_home() + "/outbox/small/f" + std::to_string(i) + ".bin", opts.small_size, ""});
      }
      bool made = true;
      for (auto* set : {&big, &small}) {
        for (size_t i = 0; i < set->size(); ++i) {
          made = made && e2e::make_file((*set)[i].path, (*set)[i].size, static_cast<unsigned>(i));
        }
      }
      std::cout << "file transfer between two devices in network namespaces (HTTPS over a veth pair)\n";
      char head[256];
      std::snprintf(head, sizeof head, "%-28s %12s %6s %8s %9s %9s %10s %10s %13s %13s", "case", "bytes", "files",
                    "seconds", "MB/s", "files/s", "send cpu s", "recv cpu s", "send peak MiB", "recv peak MiB");
      std::cout << head << std::endl;
      const std::string big_label = "1 file of " + std::to_string(opts.big) + " B";
      const std::string small_label = std::to_string(opts.small_count) + " files of " +
                                      std::to_string(opts.small_size) + " B";
      const std::string curl_label = "  curl reference";
      std::string big_upload, small_upload;  // the latest upload of each set, which curl fetches
      std::vector<result> best(4);
      bool ok = made;
      for (std::uint64_t run = 0; ok && run < opts.runs; ++run) {
        std::vector<result> now(4);
        // Who writes first into memory the machine has just handed back pays for it,
        // so the reference goes first in every other run (the ids of the previous
        // run's upload serve it).
        const bool curl_first = run % 2 == 1;
        auto big_case = [&] {
          if (curl_first) {
            return b.curl_reference(curl_label, big, big_upload, now[1]) && b.transfer(big_label, big, big_upload, now[0]);
          }
          return b.transfer(big_label, big, big_upload, now[0]) && b.curl_reference(curl_label, big, big_upload, now[1]);
        };
        auto small_case = [&] {
          if (curl_first) {
            return b.curl_reference(curl_label, small, small_upload, now[3]) &&
                   b.transfer(small_label, small, small_upload, now[2]);
          }
          return b.transfer(small_label, small, small_upload, now[2]) &&
                 b.curl_reference(curl_label, small, small_upload, now[3]);
        };
        ok = big_case() && small_case();
        for (size_t i = 0; ok && i < best.size(); ++i) {
          if (best[i].label.empty() || now[i].seconds < best[i].seconds) best[i] = now[i];
        }
      }
      for (const result& r : best) {
        if (!r.label.empty()) print(r);
      }
      status = ok ? 0 : 1;
      if (!ok) std::cerr << "the benchmark did not complete" << std::endl;
      b.stop();
    }
  }
  fs::remove_all(root);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  options opts;
  if (!parse(argc, argv, opts)) {
    std::cerr << "usage: bench_transfer [--big BYTES] [--small COUNT] [--small-size BYTES]" << std::endl;
    return 2;
  }
  const std::string missing = e2e::missing_requirements();
  if (!missing.empty()) {
    std::cout << "skipped: " << missing << std::endl;
    return kSkipped;
  }
  if (e2e::run_command("command -v curl >/dev/null 2>&1") != 0) {
    std::cout << "skipped: the curl reference needs curl (scripts/setup installs it)" << std::endl;
    return kSkipped;
  }
  return run(opts);
}
