#pragma once
// Files that a test lays out below its private root folder.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace test_support {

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

}  // namespace test_support
