#pragma once
// Two devices in two network namespaces for end-to-end tests: the namespace pair of
// netns.sh, and headless devices started in them, driven through their standard
// input and watched through their standard output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "foundation/json.h"

namespace e2e {

// Generous bounds for liveness, not for speed: a step that takes this long is stuck.
constexpr auto patience = std::chrono::seconds(30);
// For a step whose pace is the machine's alone, such as hundreds of threads starting
// under a sanitizer on a busy machine.
constexpr auto long_patience = std::chrono::minutes(5);

// True as soon as condition holds, asked every poll; false when it still does not at
// the end of limit.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(200),
                       std::chrono::milliseconds limit = patience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// Why end-to-end tests cannot run here, or "" when they can.
inline std::string missing_requirements() {
  if (geteuid() != 0) return "end-to-end tests need root to make network namespaces";
  if (std::system("command -v ip >/dev/null 2>&1") != 0) return "end-to-end tests need ip (iproute2)";
  return "";
}

inline int run_command(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A pair of namespaces, NAME-a at 10.200.0.1 and NAME-b at 10.200.0.2 (and with
// hosts 3, NAME-c at 10.200.0.3 on the same link), removed at the end of the scope
// with whatever still runs inside them. With more hosts, a room of them on one
// link: host(k) at 10.200.0.k, k from 1.
class NamespacePair {
 public:
  explicit NamespacePair(int hosts = 2) : name_("zt" + std::to_string(getpid()) + "n" + std::to_string(++counter())) {
    const std::string script(NETNS_SCRIPT);
    if (hosts > 3) {
      up_ = run_command(script + " upn " + name_ + " " + std::to_string(hosts)) == 0;
    } else {
      up_ = run_command(script + (hosts == 3 ? " up3 " : " up ") + name_) == 0;
    }
  }
  ~NamespacePair() { run_command(std::string(NETNS_SCRIPT) + " down " + name_ + " >/dev/null 2>&1"); }
  bool up() const { return up_; }
  std::string a() const { return name_ + "-a"; }
  std::string b() const { return name_ + "-b"; }
  std::string c() const { return name_ + "-c"; }
  std::string host(int k) const { return name_ + "-" + std::to_string(k); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string name_;
  bool up_ = false;
};

// What a device runs: the headless device with the whole core, or with only its
// services (store, UDP, servers, download engine) for tests of those that want no
// discovery or delivery of the device's own going on beside them; or the desktop
// program itself, offscreen. A hostile host (tests/support/hostile_peer.cpp) is
// driven the same way.
enum class Run { whole_core, services_only, program, hostile };

// This process's environment with each of settings set (replacing what it had).
inline std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const auto& [name, value] : settings) replaced = replaced || text.rfind(name + "=", 0) == 0;
    if (!replaced) entries.push_back(text);
  }
  for (const auto& [name, value] : settings) entries.push_back(name + "=" + value);
  return entries;
}

// Where PATH finds the executable name; "" when it does not.
inline std::string path_of(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  for (std::size_t from = 0; from <= folders.size();) {
    std::size_t end = folders.find(':', from);
    if (end == std::string::npos) end = folders.size();
    const std::string candidate = folders.substr(from, end - from) + "/" + name;
    if (end > from && access(candidate.c_str(), X_OK) == 0) return candidate;
    from = end + 1;
  }
  return "";
}

// One headless device running in a namespace with a home folder of its own.
class Device {
 public:
  Device(const std::string& netns, const std::string& home, Run run = Run::whole_core)
      : netns_(netns), home_(home), run_(run) {
    std::filesystem::create_directories(home_);
  }
  ~Device() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (to_device_ >= 0) close(to_device_);
  }

  // An environment variable for the device's process, set before it starts.
  void set_env(const std::string& name, const std::string& value) { env_.emplace_back(name, value); }

  // Starts the device and waits until it serves, at most limit; its id, or "" when it did not come up.
  // The desktop program prints no id: for it, the line of the page's first request
  // through the bridge, or "" when none came (a second copy ends without one).
  std::string start(std::chrono::milliseconds limit = patience) {
    // Everything the child needs is made before the fork: other threads of the test
    // may hold the allocator's locks at that moment, so that a child that allocated
    // (setenv, a search of PATH) could wait for them for ever. It only joins its
    // pipes and execs.
    const char* program = ZELK_HEADLESS;
    std::vector<std::string> args{"ip", "netns", "exec", netns_};
#ifdef ZELK_PROGRAM
    if (run_ == Run::program) program = ZELK_PROGRAM;
#endif
#ifdef ZELK_HOSTILE
    if (run_ == Run::hostile) program = ZELK_HOSTILE;
#endif
    args.emplace_back(program);
    if (run_ == Run::services_only) args.emplace_back("--services-only");
    std::vector<std::pair<std::string, std::string>> settings{{"HOME", home_},
                                                              {"XDG_DATA_HOME", home_ + "/data"},
                                                              {"XDG_CACHE_HOME", home_ + "/cache"},
                                                              {"XDG_CONFIG_HOME", home_ + "/config"}};
    if (run_ == Run::program) settings.emplace_back("QT_QPA_PLATFORM", "offscreen");
    settings.insert(settings.end(), env_.begin(), env_.end());
    const std::vector<std::string> environment = environment_with(settings);
    const std::string ip = path_of("ip");
    if (ip.empty()) return "";
    std::vector<char*> argv, envp;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      if (run_ == Run::program) dup2(out[1], STDERR_FILENO);
      execve(ip.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_device_ = in[1];
    const int from_device = out[0];
    reader_ = std::thread([this, from_device] { read_lines(from_device); });
    if (run_ == Run::program) return wait_for_line("from_ui /", 0, limit);
    const std::string line = wait_for_line("device_id ", 0, limit);
    id_ = line.empty() ? "" : line.substr(10);
    return id_;
  }

  // Sends one command and returns the text of its reply line ("" on no reply within limit).
  std::string command(const std::string& text, std::chrono::milliseconds limit = patience) {
    size_t seen;
    {
      std::lock_guard<std::mutex> guard(lock_);
      seen = lines_.size();
    }
    const std::string line = text + "\n";
    if (write(to_device_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    const std::string reply = wait_for_line("reply ", seen, limit);
    return reply.empty() ? "" : reply.substr(6);
  }

  // Freezes the device (SIGSTOP): it answers and sends nothing until resumed.
  bool pause() { return pid_ > 0 && kill(pid_, SIGSTOP) == 0; }
  bool resume() { return pid_ > 0 && kill(pid_, SIGCONT) == 0; }

  // Kills the device without warning (SIGKILL), as a crash or a power cut ends it,
  // and waits for it; true once it has ended.
  bool kill_now() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGKILL);
    return wait_for_exit() == -1;
  }

  // Ends the device with SIGTERM and waits for it, at most limit; its exit status,
  // -1 when it did not end normally, -2 when it still ran then (it is then killed).
  int stop(std::chrono::milliseconds limit = patience) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    return wait_for_exit(limit);
  }

  // Waits for the device to end by itself, at most limit; its status as stop gives it.
  int wait_for_exit(std::chrono::milliseconds limit = patience) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool in_time = ended == pid_;
    if (!in_time) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    close(to_device_);
    to_device_ = -1;
    if (!in_time) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The first line from index on that starts with prefix; waits for it at most limit,
  // "" if none came. at, when given, receives the line's index.
  std::string wait_for_line(const std::string& prefix, size_t from = 0,
                            std::chrono::milliseconds limit = patience, size_t* at = nullptr) {
    std::unique_lock<std::mutex> guard(lock_);
    std::string found;
    changed_.wait_for(guard, limit, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].rfind(prefix, 0) == 0) {
          found = lines_[i];
          if (at) *at = i;
          return true;
        }
      }
      return closed_;
    });
    return found;
  }

  // How many lines the device has printed so far: an index for wait_for_line.
  size_t line_count() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_.size();
  }

  // Every line so far that starts with prefix, in the order printed.
  std::vector<std::string> lines_starting_with(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }

  // Every line from index from on, in the order printed.
  std::vector<std::string> lines_since(size_t from) {
    std::lock_guard<std::mutex> guard(lock_);
    return from < lines_.size() ? std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end())
                                : std::vector<std::string>{};
  }

  // Whether any line so far holds text.
  bool printed(const std::string& text) { return printed(std::vector<std::string>{text}); }

  // How many lines so far hold text.
  int count(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  // Whether any one line so far holds every one of the texts.
  bool printed(const std::vector<std::string>& texts) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& line : lines_) {
      bool all = true;
      for (const auto& text : texts) all = all && line.find(text) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  const std::string& id() const { return id_; }
  const std::string& home() const { return home_; }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, static_cast<size_t>(n));
      std::lock_guard<std::mutex> guard(lock_);
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
      changed_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    changed_.notify_all();
  }

  std::string netns_, home_, id_;
  Run run_;
  std::vector<std::pair<std::string, std::string>> env_;
  pid_t pid_ = -1;
  int to_device_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

// Whether the device told its page of a new chat with this id.
inline bool told_new_chat(Device& device, const std::string& chat_id) {
  return device.printed({"event {\"action\": \"new_chat\"", "\"id\": \"" + chat_id + "\""});
}

// Posts to the device's local server, as the page does without its bridge.
inline std::string local_post(Device& device, const std::string& path, const quorlin::Json& body) {
  return device.command("http http://127.0.0.1:45002/api/v1" + path + " " + quorlin::json::dump(body));
}

// The device's record of the peer as its own page sees it, null when it has none.
inline quorlin::Json peer_record(Device& device, const std::string& peer_id) {
  const quorlin::Json reply = quorlin::json::parse(device.command("api /get_recently_changed_devices {}"));
  for (const quorlin::Json& record : quorlin::json::array_items(quorlin::json::member(reply, "devices"))) {
    if (quorlin::json::get_string(record, "id") == peer_id) return record;
  }
  return quorlin::Json();
}

// The path of a device's store file under its home folder; "" before it made one.
inline std::string store_file(const std::string& home) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home + "/data")) {
    if (entry.path().filename() == "app.db") return entry.path().string();
  }
  return "";
}

// What a device's store keeps of a peer (read while the device runs or once it has
// stopped): the last address of its row and the certificate digest pinned to it;
// empty without a row.
inline std::vector<std::string> stored_peer(const std::string& home, const std::string& peer_id) {
  SQLite::Database store(store_file(home), SQLite::OPEN_READONLY);
  SQLite::Statement select(store,
                           "select last_ip, (select certificate from device_certificates where id = devices.id) "
                           "from devices where id = ?");
  select.bind(1, peer_id);
  if (select.executeStep()) return {select.getColumn(0).getString(), select.getColumn(1).getString()};
  return {};
}

// Has the host in netns start as a newcomer to a device that has run for a while:
// the device's broadcasts of its start are over (those to the link are dropped
// here), and the newcomer's first datagrams go out before its peer server listens
// (the first connection from each address is refused), so that a device that hears
// one and checks it at once finds nobody there. The newcomer's answers to the
// device's datagrams are lost, as datagrams may be: the device hears it again only
// with its next broadcast. False without nft.
inline bool start_as_newcomer(const std::string& netns) {
  return run_command("ip netns exec " + netns +
                     " nft 'add table inet newcomer; "
                     "add set inet newcomer called { type ipv4_addr; flags dynamic; }; "
                     "add chain inet newcomer input { type filter hook input priority 0; }; "
                     "add chain inet newcomer output { type filter hook output priority 0; }; "
                     "add rule inet newcomer output udp dport 45001 ip daddr != 10.200.0.255 drop; "
                     "add rule inet newcomer input udp dport 45001 ip daddr 10.200.0.255 drop; "
                     "add rule inet newcomer input tcp dport 45001 ct state new ip saddr @called accept; "
                     "add rule inet newcomer input tcp dport 45001 ct state new add @called { ip saddr } "
                     "reject with tcp reset' 2>/dev/null") == 0;
}

// A test that runs devices in a fresh namespace pair; skipped where namespaces
// cannot be made.
class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = missing_requirements();
    if (!missing.empty()) GTEST_SKIP() << missing;
    pair_ = std::make_unique<NamespacePair>(hosts());
    ASSERT_TRUE(pair_->up());
  }

  // How many hosts share the link: 3 adds NAME-c.
  virtual int hosts() const { return 2; }

  // A home folder of the test's own for the device called name, empty when first
  // handed out in a test: a repeated test starts from nothing, as its first run did.
  std::string home(const std::string& name) {
    const std::string path = std::string(std::getenv("QUORLIN_TEST_ROOT")) + "/" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name;
    if (homes_.insert(name).second) std::filesystem::remove_all(path);
    return path;
  }

  std::unique_ptr<NamespacePair> pair_;

 private:
  std::set<std::string> homes_;  // names handed out in this run of the test
};

}  // namespace e2e
