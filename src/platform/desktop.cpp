#include "platform/desktop.h"

#include "platform/bus.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>
#include <QUrl>
#include <QVariantMap>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/json.h"

extern char** environ;

namespace quorlin {

namespace {

using platform::bus::Kind;

const char* const kApplicationName = "Zelk";
const char* const kDesktopId = "zelk.desktop";
// Marks the start-at-login entries that belong to this product.
const char* const kProductMarker = "Zelk";

void log_line(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

// Only an absolute path at which something exists is handed to the desktop.
QString existing_absolute_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return QString();
  const QString qpath = QString::fromUtf8(path.data(), int(path.size()));
  if (!QDir::isAbsolutePath(qpath) || !QFileInfo::exists(qpath)) return QString();
  return qpath;
}

// How the opener starts: as the desktop would start it, not as a thread of this
// program. The thread that takes the stop signals needs them blocked in every other
// thread, and that mask, like an ignored signal, would pass on to the opener and the
// viewer it starts, which then could not be stopped; and no descriptor of this
// program (its sockets, its store, the request that asked for the opening) goes
// along, whoever opened it without close-on-exec.
class opener_start {
 public:
  opener_start() {
    ok_ = posix_spawnattr_init(&attributes_) == 0;
    if (!ok_) return;
    has_attributes_ = true;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ok_ = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
          posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
          posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
          posix_spawn_file_actions_init(&actions_) == 0;
    if (!ok_) return;
    has_actions_ = true;
    ok_ = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
  }
  ~opener_start() {
    if (has_actions_) posix_spawn_file_actions_destroy(&actions_);
    if (has_attributes_) posix_spawnattr_destroy(&attributes_);
  }
  opener_start(const opener_start&) = delete;
  opener_start& operator=(const opener_start&) = delete;

  // Starts program with arguments; 0 with its process id in child, else an error number.
  int spawn(pid_t& child, const char* program, char* const arguments[]) {
    if (!ok_) return EINVAL;
    return posix_spawnp(&child, program, &actions_, &attributes_, arguments, environ);
  }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
  bool has_attributes_ = false, has_actions_ = false, ok_ = false;
};

// Whether the opener's end means that it could not open the item: xdg-open's own
// failures (1 a wrong call, 2 no such file, 3 no program for it, 4 that program
// failed, 5 no right to read it). An end by a signal, or any other status, says
// nothing about the opening: the opener, or the viewer it waited for, was ended.
bool could_not_open(int status) {
  if (!WIFEXITED(status)) return false;
  const int code = WEXITSTATUS(status);
  return code >= 1 && code <= 5;
}

// Starts the desktop's opener with the item as its one argument and no shell
// between; its end is awaited on a thread of its own, which hands a status other
// than success to on_failure, so the caller never waits. False when it could not start.
bool start_opener(const std::string& item, std::function<void(int status)> on_failure) {
  char opener[] = "xdg-open";
  char* const arguments[] = {opener, const_cast<char*>(item.c_str()), nullptr};
  pid_t child = 0;
  const int failed = opener_start().spawn(child, opener, arguments);
  if (failed != 0) {
    std::printf("could not start xdg-open for %s: %s\n", item.c_str(), std::strerror(failed));
    std::fflush(stdout);
    return false;
  }
  try {
    std::thread([child, item, on_failure = std::move(on_failure)] {
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
      std::printf("xdg-open for %s ended with status %d\n", item.c_str(), status);
      std::fflush(stdout);
      on_failure(status);
    }).detach();
  } catch (const std::system_error& error) {
    // Nobody waits for this one: it is reaped when the program ends.
    std::printf("xdg-open for %s not followed: %s\n", item.c_str(), error.what());
    std::fflush(stdout);
  }
  return true;
}

// The opener for a file or folder: a failure to open it (no program for the item)
// tells the page.
platform::desktop_outcome open_with_desktop(const QString& path, const char* what) {
  const std::string shown = path.toUtf8().toStdString();
  const bool started = start_opener(shown, [shown, what](int status) {
    if (!could_not_open(status)) return;
    platform::to_native(
        json::dump(Json{{"action", "open_failed"}, {"path", shown}, {"reason", "refused"}, {"what", what}}));
  });
  return started ? platform::desktop_outcome::handed_over : platform::desktop_outcome::no_opener;
}

QString autostart_folder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

QString running_program() {
  if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
  return QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
}

// The "Exec" value of the main group of a desktop entry file; "" when it has none.
std::string exec_of_entry(const QString& file_path) {
  QFile file(file_path);
  if (!file.open(QIODevice::ReadOnly)) return std::string();
  bool main_group = false;
  while (!file.atEnd()) {
    const QByteArray line = file.readLine().trimmed();
    if (line.startsWith('[')) {
      main_group = line == "[Desktop Entry]";
      continue;
    }
    const int equals = line.indexOf('=');
    if (main_group && equals > 0 && line.left(equals).trimmed() == "Exec")
      return line.mid(equals + 1).trimmed().toStdString();
  }
  return std::string();
}

// Where the entry's program is, or "" when it cannot be found (its target is gone).
QString resolved_program(const std::string& exec) {
  const QString program = QString::fromUtf8(platform::autostart::exec_program(exec).c_str());
  if (program.isEmpty()) return QString();
  if (!program.contains(QLatin1Char('/'))) return QStandardPaths::findExecutable(program);
  if (!QDir::isAbsolutePath(program) || !QFileInfo::exists(program)) return QString();
  return program;
}

bool append_running_application() {
  const QString folder = autostart_folder();
  if (!QDir().mkpath(folder)) {
    log_line(QStringLiteral("could not make ") + folder);
    return false;
  }
  // One file of our own: writing it again at every start keeps a single entry.
  QSaveFile file(folder + QLatin1Char('/') + QLatin1String(kDesktopId));
  if (!file.open(QIODevice::WriteOnly)) {
    log_line(QStringLiteral("could not write ") + file.fileName());
    return false;
  }
  const std::string exec = platform::autostart::exec_value(running_program().toUtf8().toStdString());
  const std::string entry = std::string("[Desktop Entry]\nType=Application\nName=") + kApplicationName +
                            "\nExec=" + exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  file.write(entry.data(), qint64(entry.size()));
  if (!file.commit()) {
    log_line(QStringLiteral("could not write ") + file.fileName());
    return false;
  }
  return true;
}

// True at the first entry whose program path holds the product marker, or, when
// remove is set, removes every such entry and tells whether the last removal worked.
bool find_running_application(bool remove) {
  const QDir folder(autostart_folder());
  if (!folder.exists()) return false;
  bool removed = false;
  for (const QFileInfo& entry : folder.entryInfoList({QStringLiteral("*.desktop")}, QDir::Files, QDir::Name)) {
    const QString program = resolved_program(exec_of_entry(entry.filePath()));
    if (program.isEmpty() || !program.contains(QLatin1String(kProductMarker), Qt::CaseSensitive)) continue;
    if (!remove) return true;
    removed = QFile::remove(entry.filePath());
    if (!removed) log_line(QStringLiteral("could not remove ") + entry.filePath());
  }
  return removed;
}

}  // namespace

namespace platform::autostart {

std::string exec_value(const std::string& program) {
  // Quoting rule of the Exec key: inside double quotes, " ` $ and \ take a
  // backslash; "%" is doubled so it is no field code. Then the escapes of
  // every string value: backslash, line break, tab and carriage return.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string exec_program(const std::string& value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    const char next = value[++i];
    switch (next) {
      case 's': text += ' '; break;
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      case '\\': text += '\\'; break;
      default: text += '\\'; text += next;
    }
  }
  size_t i = text.find_first_not_of(' ');
  std::string program;
  bool quoted = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted && c == '\\' && i + 1 < text.size()) {
      program += text[++i];
    } else if (!quoted && c == ' ') {
      break;
    } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      program += '%';
      ++i;
    } else {
      program += c;
    }
  }
  return program;
}

}  // namespace platform::autostart

void setDockBadgeValue(const std::string& text) {
  bool number = false;
  const qlonglong count = QString::fromUtf8(text.c_str()).toLongLong(&number);
  QDBusMessage update = QDBusMessage::createSignal(QStringLiteral("/com/canonical/unity/launcherentry/zelk"),
                                                   QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                   QStringLiteral("Update"));
  QVariantMap properties;
  properties.insert(QStringLiteral("count"), number ? count : 0);
  properties.insert(QStringLiteral("count-visible"), number && count > 0);
  update << QStringLiteral("application://") + QLatin1String(kDesktopId) << properties;
  platform::bus::send(Kind::session, update);
}

namespace platform {

bool show_alert(const std::string& title, const std::string& text) {
  QDBusMessage notify = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // The body may be read as markup; the summary is always plain text.
  notify << QString::fromLatin1(kApplicationName) << 0u << QString() << QString::fromUtf8(title.c_str())
         << QString::fromUtf8(text.c_str()).toHtmlEscaped() << QStringList() << QVariantMap() << -1;
  // The notification's id is of no use: nothing waits for the reply.
  bus::send(Kind::session, notify);
  return true;
}

void update_badge(const std::string& text) { setDockBadgeValue(text); }

void run_on_startup(bool enable) {
  if (enable)
    append_running_application();
  else
    find_running_application(true);
}

desktop_outcome show_file_in_system_file_browser(const std::string& path) {
  const QString item = existing_absolute_path(path);
  if (item.isEmpty()) return desktop_outcome::not_found;
  const QString manager = QStringLiteral("org.freedesktop.FileManager1");
  if (bus::reachable(Kind::session, manager)) {
    QDBusMessage show = QDBusMessage::createMethodCall(manager, QStringLiteral("/org/freedesktop/FileManager1"),
                                                       manager, QStringLiteral("ShowItems"));
    show << QStringList{QUrl::fromLocalFile(item).toString(QUrl::FullyEncoded)} << QString();
    if (bus::send(Kind::session, show)) return desktop_outcome::handed_over;
  }
  return open_with_desktop(QFileInfo(item).absolutePath(), "show");
}

desktop_outcome open_file(const std::string& path) {
  const QString item = existing_absolute_path(path);
  if (item.isEmpty()) return desktop_outcome::not_found;
  return open_with_desktop(item, "open");
}

desktop_outcome open_folder(const std::string& path) { return open_file(path); }

bool open_link(const std::string& link) {
  if (link.empty() || link.find('\0') != std::string::npos) return false;
  return start_opener(link, [](int) {});
}

const char* desktop_failure(desktop_outcome outcome) {
  return outcome == desktop_outcome::not_found ? "not_found" : outcome == desktop_outcome::no_opener ? "no_opener" : "";
}

}  // namespace platform
}  // namespace quorlin
