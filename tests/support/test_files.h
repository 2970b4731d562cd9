#pragma once
// Files that a test lays out below its private root folder.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace test_support {

// text written times times: long file names, of multi-byte characters too.
inline std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// The test program's private root ($QUORLIN_TEST_ROOT).
inline std::string test_root() { return std::getenv("QUORLIN_TEST_ROOT"); }

// Writes content to path, parents created; gives the path back.
inline std::string write_file(const std::string& path, const QByteArray& content = "x") {
  const QString qpath = QString::fromStdString(path);
  QDir().mkpath(QFileInfo(qpath).absolutePath());
  QFile file(qpath);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path;
  file.write(content);
  return path;
}

// The whole content of the file at path; "" when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files of this process can grow no larger than bytes (a full disk, as the writer
// sees it) until lift() or the end of the scope. The limit holds for the test's own
// output too when that goes to a file: a line written meanwhile fails and leaves the
// standard streams in error, which would swallow every later line (and what a later
// test captures). lift() puts them back in order.
struct file_size_limit {
  explicit file_size_limit(rlim_t bytes) : previous(std::signal(SIGXFSZ, SIG_IGN)) {
    rlimit limited {};
    set = getrlimit(RLIMIT_FSIZE, &saved) == 0;
    limited = saved;
    limited.rlim_cur = bytes;
    set = set && setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~file_size_limit() { lift(); }
  void lift() {
    if (set) setrlimit(RLIMIT_FSIZE, &saved);
    set = false;
    std::signal(SIGXFSZ, previous);
    std::clearerr(stdout);
    std::clearerr(stderr);
    std::cout.clear();
    std::cerr.clear();
  }
  rlimit saved {};
  void (*previous)(int);
  bool set = false;
};

}  // namespace test_support
