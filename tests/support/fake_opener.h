#pragma once
// A fake of the desktop's opener, so that no test ever starts a real application.

#include <QByteArray>
#include <QString>
#include <string>
#include <vector>

namespace quorlin::test {

// Puts a fake "xdg-open" first on PATH for the life of the object. Each start
// leaves one file with its arguments, each ended by a NUL byte.
class FakeOpener {
 public:
  using Arguments = std::vector<std::string>;

  // exit_status: what each start ends with (non-zero as when no program takes the item).
  explicit FakeOpener(int exit_status = 0);
  ~FakeOpener();
  FakeOpener(const FakeOpener&) = delete;
  FakeOpener& operator=(const FakeOpener&) = delete;

  // The argument lists of the starts so far, after waiting (bounded) for count of them.
  std::vector<Arguments> wait_for_calls(size_t count) const;

 private:
  std::vector<Arguments> calls() const;

  QString dir_;
  QByteArray old_path_;
  QByteArray old_calls_;
};

}  // namespace quorlin::test
