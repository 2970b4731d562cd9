// File transfer and chats between two devices, each in a network namespace of its
// own, joined by a virtual cable: one large file, an offer of medium files, then one
// offer each of many small files at growing counts (the cost per file must not grow
// with the offer), and chats from one device to the other. For each case it prints
// the throughput as min, median and max of its runs, the CPU seconds and the peak
// memory of both devices in the median run, and beside it a reference over the same
// kind of cable: nginx in the sender's namespace serving the same files over HTTPS,
// fetched by one curl process through one reused connection; "ratio" is the
// devices' median rate over the reference's. The small-file cases also show what
// the receiving disk alone allows: a loop that writes each file, syncs it and
// renames it into place, as the device does to keep a file whole after a power cut.
//
//   bench_transfer [--big BYTES] [--medium N] [--scale N,N,...] [--small-size BYTES]
//                  [--runs N] [--chats N]
//
// Defaults: one file of 1 GiB, one offer of 200 files of 1 MiB, offers of 100, 1000
// and 10000 files of 4 KiB, each case and its reference measured five times in
// alternating order; 200 chats, each timed from the sending device's page handing
// it over to the receiving device telling its page. The clock of a transfer starts
// when the sending device is asked to store the upload, as a person's send would,
// and stops when the receiving device has recorded every file complete; the sending
// device offers the files by itself, once. Needs root, ip, curl, nginx and openssl;
// exits with 77 (skipped) without them.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "devices.h"
#include "foundation/text.h"
#include "transfer_files.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const std::string kSenderAddress = "10.200.0.1";
const std::string kReceiverAddress = "10.200.0.2";
constexpr int kReferencePort = 45080;
constexpr int kSkipped = 77;

struct options {
  std::uint64_t big = 1ull << 30;
  std::uint64_t medium = 200;
  std::vector<std::uint64_t> scale = {100, 1000, 10000};
  std::uint64_t small_size = 4096;
  std::uint64_t runs = 5;
  std::uint64_t chats = 200;
};

constexpr std::uint64_t kMediumSize = 1 << 20;

bool parse(int argc, char** argv, options& out) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string text = argv[i + 1];
    const std::uint64_t value = std::strtoull(text.c_str(), nullptr, 10);
    if (name == "--big") {
      out.big = value;
    } else if (name == "--medium") {
      out.medium = value;
    } else if (name == "--chats") {
      out.chats = value;
    } else if (name == "--scale") {
      out.scale.clear();
      for (const std::string& count : quorlin::string_utils::split(text, ",")) {
        const std::uint64_t n = std::strtoull(count.c_str(), nullptr, 10);
        if (n == 0) return false;
        out.scale.push_back(n);
      }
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

// The first process running in the namespace: the device.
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

std::string store_of(const std::string& home) {
  for (const auto& entry : fs::recursive_directory_iterator(home + "/data")) {
    if (entry.path().filename() == "app.db") return entry.path();
  }
  return "";
}

// Files of the download the receiving device has recorded complete (whether or not
// it has told the sender yet), read beside it while it runs.
std::uint64_t recorded_complete(const std::string& store, const std::string& download_id) {
  try {
    SQLite::Database db(store, SQLite::OPEN_READONLY);
    db.setBusyTimeout(1000);
    SQLite::Statement query(db,
                            "select count(*) from files_to_receive where download_id = ? and status in "
                            "('complete', 'complete_sent')");
    query.bind(1, download_id);
    return query.executeStep() ? static_cast<std::uint64_t>(query.getColumn(0).getInt64()) : 0;
  } catch (const std::exception&) {
    return 0;  // not there yet, or busy for a moment
  }
}

struct side_usage {
  double sender_cpu = 0, receiver_cpu = 0, sender_peak = 0, receiver_peak = 0;
};

struct result {
  std::uint64_t bytes = 0, files = 0;
  double seconds = 0;
  side_usage usage;
};

// One case: the devices' runs and the references', in the same order as run.
struct measured_case {
  std::string label;
  std::vector<result> devices, reference, local;
};

std::vector<result> by_time(std::vector<result> runs) {
  std::sort(runs.begin(), runs.end(), [](const result& a, const result& b) { return a.seconds < b.seconds; });
  return runs;
}

result median(const std::vector<result>& runs) {
  const std::vector<result> sorted = by_time(runs);
  return sorted.empty() ? result{} : sorted[sorted.size() / 2];
}

double rate(std::uint64_t amount, double seconds) { return seconds > 0 ? static_cast<double>(amount) / seconds : 0; }

void print_head() {
  char line[320];
  std::snprintf(line, sizeof line, "%-28s %11s %6s %8s %26s %26s %6s %8s %8s %8s %8s", "case", "bytes", "files",
                "seconds", "MB/s min/median/max", "files/s min/median/max", "ratio", "send cpu", "recv cpu",
                "send MiB", "recv MiB");
  std::cout << line << std::endl;
}

// One row: the median run's time, the rates of the slowest, median and fastest runs,
// and, for the devices, the ratio of their median rate to the reference's and the
// median run's usage.
void print_row(const std::string& label, const std::vector<result>& runs, const result* reference) {
  if (runs.empty()) return;
  const std::vector<result> sorted = by_time(runs);
  const result& slow = sorted.back();
  const result& mid = sorted[sorted.size() / 2];
  const result& fast = sorted.front();
  char line[320];
  std::snprintf(line, sizeof line, "%-28s %11llu %6llu %8.3f %8.1f/%8.1f/%8.1f %8.0f/%8.0f/%8.0f", label.c_str(),
                static_cast<unsigned long long>(mid.bytes), static_cast<unsigned long long>(mid.files), mid.seconds,
                rate(slow.bytes, slow.seconds) / 1e6, rate(mid.bytes, mid.seconds) / 1e6,
                rate(fast.bytes, fast.seconds) / 1e6, rate(slow.files, slow.seconds), rate(mid.files, mid.seconds),
                rate(fast.files, fast.seconds));
  std::cout << line;
  if (reference) {
    std::snprintf(line, sizeof line, " %6.2f %8.2f %8.2f %8.1f %8.1f",
                  reference->seconds > 0 && mid.seconds > 0 ? reference->seconds / mid.seconds : 0.0,
                  mid.usage.sender_cpu, mid.usage.receiver_cpu, mid.usage.sender_peak, mid.usage.receiver_peak);
    std::cout << line;
  }
  std::cout << std::endl;
}

void print(const measured_case& c) {
  const result reference = median(c.reference);
  print_row(c.label, c.devices, &reference);
  print_row("  nginx + curl", c.reference, nullptr);
  if (!c.local.empty()) {
    const result local = median(c.local);
    print_row("  local write+fsync+rename", c.local, nullptr);
    const result ours = median(c.devices);
    char line[128];
    std::snprintf(line, sizeof line, "  devices / local write loop: %.2f", ours.seconds > 0 ? local.seconds / ours.seconds : 0.0);
    std::cout << line << std::endl;
  }
}

class bench {
 public:
  bench(const std::string& root, e2e::NamespacePair& pair)
      : root_(root), pair_(pair), sender_(pair.a(), root + "/sender"), receiver_(pair.b(), root + "/receiver") {}
  ~bench() { stop(); }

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
    // The sender offers an upload by itself only to a receiver it has met.
    const bool met = e2e::eventually([&] { return sender_.command("session " + receiver_.id()) == kReceiverAddress; },
                                     std::chrono::milliseconds(100));
    if (!met) std::cerr << "the sending device did not meet the receiving one" << std::endl;
    return met && sender_pid_ > 0 && receiver_pid_ > 0 && start_reference_server();
  }

  // The sender stores an upload of the files, offers it by itself, and the receiver
  // fetches them; false when they did not all arrive whole.
  bool transfer(const std::string& label, std::vector<e2e::offered_file>& files, result& out) {
    const std::string upload = e2e::upload_id(label + " " + std::to_string(++transfers_));
    std::vector<std::string> paths;
    for (const auto& file : files) paths.push_back(receiver_.home() + "/Documents/" + file.name);
    sync();
    reset_peak(sender_pid_);
    reset_peak(receiver_pid_);
    const double sender_cpu = cpu_seconds(sender_pid_), receiver_cpu = cpu_seconds(receiver_pid_);
    const auto start = clock_type::now();
    if (!e2e::store_upload(sender_, receiver_.id(), upload, files)) {
      std::cerr << "the sending device did not store the upload" << std::endl;
      return false;
    }
    const std::string store = store_of(receiver_.home());
    const auto deadline = start + std::chrono::minutes(20);
    while (recorded_complete(store, upload) < files.size()) {
      if (clock_type::now() > deadline) {
        std::cerr << "only " << recorded_complete(store, upload) << " of " << files.size() << " files arrived"
                  << std::endl;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    out.seconds = seconds_since(start);
    out.usage = {cpu_seconds(sender_pid_) - sender_cpu, cpu_seconds(receiver_pid_) - receiver_cpu,
                 peak_mib(sender_pid_), peak_mib(receiver_pid_)};
    for (const auto& file : files) {
      out.bytes += file.size;
      ++out.files;
    }
    const bool same = same_bytes(files, paths);
    // The next run must fetch them again, not find them in place.
    fs::remove_all(receiver_.home() + "/Documents");
    return same;
  }

  // curl in the receiver's namespace fetches the same files from nginx in the
  // sender's, one request after the other through one connection.
  bool reference(const std::vector<e2e::offered_file>& files, result& out) {
    const std::string folder = root_ + "/curl-" + std::to_string(++curl_runs_);
    fs::create_directories(folder);
    const std::string config = folder + ".conf";
    const std::string outbox = sender_.home() + "/outbox/";
    {
      std::ofstream conf(config);
      conf << "insecure\nsilent\nfail\n";
      for (size_t i = 0; i < files.size(); ++i) {
        conf << "url = \"https://" << kSenderAddress << ":" << kReferencePort << "/"
             << files[i].path.substr(outbox.size()) << "\"\n"
             << "output = \"" << folder << "/" << i << "\"\n";
      }
    }
    sync();
    // Timed inside the namespace: entering it costs a good part of a second here.
    const std::string timed = "ip netns exec " + pair_.b() +
                              " sh -c 'start=$(date +%s%N); curl -K " + config +
                              " && echo $(( $(date +%s%N) - start ))'";
    const std::string nanoseconds = output_of(timed);
    out.seconds = std::strtod(nanoseconds.c_str(), nullptr) / 1e9;
    for (size_t i = 0; i < files.size(); ++i) {
      std::error_code ec;
      out.bytes += fs::file_size(folder + "/" + std::to_string(i), ec);
      ++out.files;
    }
    fs::remove_all(folder);
    return out.seconds > 0;
  }

  // The receiving disk alone: each file written to a temporary name, synced and
  // renamed into place, then the folder synced, in the receiver's home.
  bool local_reference(const std::vector<e2e::offered_file>& files, result& out) {
    const std::string folder = receiver_.home() + "/local-" + std::to_string(++local_runs_) + "/";
    fs::create_directories(folder);
    std::vector<char> bytes;
    sync();
    const auto start = clock_type::now();
    for (size_t i = 0; i < files.size(); ++i) {
      bytes.resize(files[i].size, static_cast<char>(i));
      const std::string temp = folder + std::to_string(i) + ".tmp", final_name = folder + std::to_string(i);
      const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
      close(fd);
      if (!written || rename(temp.c_str(), final_name.c_str()) != 0) return false;
      out.bytes += files[i].size;
      ++out.files;
    }
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
    out.seconds = seconds_since(start);
    fs::remove_all(folder);
    return true;
  }

  // Chats from the sender's page to the receiver's: each timed from the handing over
  // to the receiving device telling its page of the new chat, in milliseconds.
  bool chats(std::uint64_t count, std::vector<double>& ms) {
    const std::string event = "event {\"action\": \"new_chat\"";
    for (std::uint64_t i = 0; i < count; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "5f0c6a52-8d1e-4c47-9b2f-%012llu", static_cast<unsigned long long>(i));
      const quorlin::Json chat{{"data", "bench chat " + std::to_string(i)},
                               {"id", id},
                               {"receiver", receiver_.id()},
                               {"sender", sender_.id()},
                               {"type", "text"}};
      size_t seen = receiver_.line_count();
      const auto start = clock_type::now();
      if (sender_.command("api /create_chat " + quorlin::json::dump(chat)).empty()) return false;
      const std::string wanted = std::string("\"id\": \"") + id + "\"";
      while (true) {
        size_t at = 0;
        const std::string line = receiver_.wait_for_line(event, seen, e2e::patience, &at);
        if (line.empty()) {
          std::cerr << "chat " << id << " did not arrive" << std::endl;
          return false;
        }
        if (line.find(wanted) != std::string::npos) break;
        seen = at + 1;
      }
      ms.push_back(seconds_since(start) * 1000.0);
    }
    return true;
  }

  void stop() {
    if (nginx_ > 0) {
      kill(nginx_, SIGTERM);
      waitpid(nginx_, nullptr, 0);
      nginx_ = -1;
    }
    sender_.stop();
    receiver_.stop();
  }

  const std::string& sender_home() const { return sender_.home(); }

 private:
  // nginx over TLS in the sender's namespace, serving the sender's outbox, with a
  // throw-away certificate of the same kind as the devices' (RSA 2048).
  bool start_reference_server() {
    const std::string dir = root_ + "/nginx";
    fs::create_directories(dir + "/temp");
    if (e2e::run_command("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bench -days 1 -keyout " + dir +
                         "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1") != 0) {
      std::cerr << "openssl could not make the reference's certificate" << std::endl;
      return false;
    }
    {
      std::ofstream conf(dir + "/nginx.conf");
      conf << "daemon off;\nmaster_process off;\nuser root;\nworker_processes 1;\n"
           << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
           << "events { worker_connections 64; }\n"
           << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
           << "  client_body_temp_path " << dir << "/temp;\n"
           << "  server {\n    listen " << kSenderAddress << ":" << kReferencePort << " ssl;\n"
           << "    ssl_certificate " << dir << "/cert.pem;\n    ssl_certificate_key " << dir << "/key.pem;\n"
           << "    root " << sender_.home() << "/outbox;\n  }\n}\n";
    }
    nginx_ = fork();
    if (nginx_ == 0) {
      const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execlp("ip", "ip", "netns", "exec", pair_.a().c_str(), "nginx", "-p", dir.c_str(), "-c",
             (dir + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string probe = "ip netns exec " + pair_.b() + " curl -ks -o /dev/null https://" + kSenderAddress +
                              ":" + std::to_string(kReferencePort) + "/";
    const bool serving = e2e::eventually([&] { return e2e::run_command(probe) == 0; }, std::chrono::milliseconds(50));
    if (!serving) std::cerr << "nginx did not serve; see " << dir << "/error.log" << std::endl;
    return serving;
  }

  static bool same_bytes(const std::vector<e2e::offered_file>& files, const std::vector<std::string>& paths) {
    for (size_t i = 0; i < files.size(); ++i) {
      if (e2e::sha256_of_file(files[i].path) != e2e::sha256_of_file(paths[i])) {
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
  pid_t nginx_ = -1;
  int curl_runs_ = 0;
  int local_runs_ = 0;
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
      std::cerr << "the devices or the reference server did not start" << std::endl;
    } else {
      // Every case sends its own set of files, so that no set is found in place.
      std::vector<std::vector<e2e::offered_file>> sets;
      std::vector<measured_case> cases;
      std::vector<bool> small;
      if (opts.big > 0) {
        sets.push_back({{"bench/one.bin", b.sender_home() + "/outbox/one.bin", opts.big, ""}});
        cases.push_back({"1 file of " + std::to_string(opts.big) + " B", {}, {}, {}});
        small.push_back(false);
      }
      auto add_offer = [&](std::uint64_t count, std::uint64_t size, bool local) {
        const std::string folder = "s" + std::to_string(count) + "x" + std::to_string(size);
        std::vector<e2e::offered_file> set;
        for (std::uint64_t i = 0; i < count; ++i) {
          const std::string name = folder + "/f" + std::to_string(i) + ".bin";
          set.push_back({"bench/" + name, b.sender_home() + "/outbox/" + name, size, ""});
        }
        sets.push_back(set);
        cases.push_back({std::to_string(count) + " files of " + std::to_string(size) + " B", {}, {}, {}});
        small.push_back(local);
      };
      if (opts.medium > 0) add_offer(opts.medium, kMediumSize, false);
      for (std::uint64_t count : opts.scale) add_offer(count, opts.small_size, true);
      bool ok = true;
      for (auto& set : sets) {
        for (size_t i = 0; ok && i < set.size(); ++i) ok = e2e::make_file(set[i].path, set[i].size, unsigned(i));
      }
      std::cout << "file transfer between two devices in network namespaces (HTTPS over a veth pair), "
                << opts.runs << " run(s) a case; ratio = devices' median rate / reference's median rate" << std::endl;
      if (ok && opts.chats > 0) {
        std::vector<double> ms;
        ok = b.chats(opts.chats, ms);
        if (ok) {
          std::sort(ms.begin(), ms.end());
          const size_t p99 = std::min(ms.size() - 1, ms.size() * 99 / 100);
          std::printf("chat A -> B, %zu chats: min %.2f ms, median %.2f ms, p99 %.2f ms, max %.2f ms\n", ms.size(),
                      ms.front(), ms[ms.size() / 2], ms[p99], ms.back());
          std::fflush(stdout);
        }
      }
      print_head();
      for (size_t c = 0; ok && c < sets.size(); ++c) {
        for (std::uint64_t run = 0; ok && run < opts.runs; ++run) {
          result ours, theirs;
          // Who writes first into memory the machine has just handed back pays for
          // it, so the reference goes first in every other run.
          if (run % 2 == 1) {
            ok = b.reference(sets[c], theirs) && b.transfer(cases[c].label, sets[c], ours);
          } else {
            ok = b.transfer(cases[c].label, sets[c], ours) && b.reference(sets[c], theirs);
          }
          cases[c].devices.push_back(ours);
          cases[c].reference.push_back(theirs);
          if (ok && small[c]) {
            result local;
            ok = b.local_reference(sets[c], local);
            cases[c].local.push_back(local);
          }
        }
        if (ok) print(cases[c]);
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
    std::cerr << "usage: bench_transfer [--big BYTES] [--medium N] [--scale N,N,...] [--small-size BYTES] [--runs N] "
                 "[--chats N]"
              << std::endl;
    return 2;
  }
  const std::string missing = e2e::missing_requirements();
  if (!missing.empty()) {
    std::cout << "skipped: " << missing << std::endl;
    return kSkipped;
  }
  for (const char* tool : {"curl", "nginx", "openssl"}) {
    if (e2e::run_command(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0) {
      std::cout << "skipped: the reference needs " << tool << " (scripts/setup installs it)" << std::endl;
      return kSkipped;
    }
  }
  return run(opts);
}
